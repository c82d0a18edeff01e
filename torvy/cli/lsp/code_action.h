// Code actions and the commands they carry, as the proxy answers a
// "textDocument/codeAction" request.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "torvy/cli/lsp/records.h"

namespace torvy::cli::lsp {

// A command the editor extension carries out.
struct Command {
  std::string title;
  // The command's identifier.
  std::string command;
  std::vector<nlohmann::json> arguments;
};

struct CodeAction {
  std::string title;
  std::string kind;
  std::vector<Diagnostic> diagnostics;
  bool isPreferred = false;
  std::optional<WorkspaceEdit> edit;
  std::optional<Command> command;
};

// ToJson()
//
// The answer's array: one object per action, "edit" and "command" only when
// set; a command always has "title" and an "arguments" array.
nlohmann::json ToJson(const std::vector<CodeAction>& actions);

// ToJson()
//
// An array of TextEdit objects, as formatting answers and workspace edits
// carry them.
nlohmann::json ToJson(const std::vector<TextEdit>& edits);

}  // namespace torvy::cli::lsp
