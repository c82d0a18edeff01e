/*
 * Makes one diagnostic of each message in a JSON array, all on the run's single file. A message
 * with replacement text also gets a fix, whose line and character are turned into a byte offset
 * through an index of that file. Messages without one never touch the file.
 */
#include "torvy/cli/lint/linters/arcanist.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/results/line_index.h"

namespace torvy::cli::lint {
namespace {

using nlohmann::json;

// Case is folded first, so `ERROR` is accepted, and the error text shows the folded word.
Level ArcanistLevel(const std::string& severity) {
  const std::string word = LocaleLower(severity);
  if (word == "error" || word == "autofix") return Level::kHigh;
  if (word == "warning") return Level::kMedium;
  if (word == "advice" || word == "disabled") return Level::kLow;
  throw std::runtime_error(
      fmt::format("Unexpected severity:'{}' reported from linter.", word));
}

// A missing member counts as position 1, the first line or character.
uint64_t ArcPosition(const json& message, const char* key) {
  return static_cast<uint64_t>(JsonInteger(message.value(key, json(1))));
}

}  // namespace

std::vector<Diagnostic> Arcanist::ParseJsonResult(
    const json& document, const ActionResult& result) const {
  PRECONDITION(result.paths.size() == 1);
  const DiagnosticPath file =
      MakeDiagnosticPath(result, result.paths.front().string());
  // Shared by all fixes of this document and dropped when the call returns.
  FileLineIndexCache cache;
  std::vector<Diagnostic> diagnostics;
  for (const json& message : document) {
    Diagnostic& diagnostic = diagnostics.emplace_back();
    diagnostic.level =
        ArcanistLevel(message.value("Severity", std::string("error")));
    diagnostic.file_path = file;
    diagnostic.diagnostic_name =
        message.value("Code", std::string("unspecified"));
    diagnostic.message =
        message.value("Description", std::string("No 'Description' provided"));
    diagnostic.line = ArcPosition(message, "Line");
    diagnostic.column = ArcPosition(message, "Char");
    if (!message.contains("ReplacementText")) continue;

    // Without original text the length is 0, which makes the fix a pure insertion.
    const std::string original = message.value("OriginalText", std::string());
    const FileLineIndex& index = GetFileLineIndex(
        cache, (result.run_root / file.path.string()).string(), std::nullopt);
    // Line or character 0 wraps past any file: std::out_of_range.
    const uint64_t offset = index.line_index.PositionToOffset(
        diagnostic.line - 1, diagnostic.column - 1);
    diagnostic.autofix_options.push_back(Autofix{
        "",
        {Replacement{file, original.size(), offset,
                     message.at("ReplacementText").get<std::string>()}}});
  }
  return diagnostics;
}

}  // namespace torvy::cli::lint
