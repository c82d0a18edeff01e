#include "torvy/cli/lsp/code_action.h"

namespace torvy::cli::lsp {

using nlohmann::json;

json ToJson(const std::vector<CodeAction>& actions) {
  json result = json::array();
  for (const CodeAction& action : actions) {
    json object = {{"title", action.title},
                   {"kind", action.kind},
                   {"diagnostics", action.diagnostics},
                   {"isPreferred", action.isPreferred}};
    if (action.edit) object["edit"] = *action.edit;
    if (action.command) {
      json arguments = json::array();
      for (const json& argument : action.command->arguments) {
        arguments.push_back(argument);
      }
      object["command"] = {{"title", action.command->title},
                           {"command", action.command->command},
                           {"arguments", std::move(arguments)}};
    }
    result.push_back(std::move(object));
  }
  return result;
}

json ToJson(const std::vector<TextEdit>& edits) {
  json result = json::array();
  for (const TextEdit& edit : edits) result.push_back(edit);
  return result;
}

}  // namespace torvy::cli::lsp
