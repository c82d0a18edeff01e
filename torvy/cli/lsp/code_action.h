// Code actions and the commands they carry, as the proxy answers a
// "textDocument/codeAction" request.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "torvy/cli/lsp/records.h"

namespace torvy::cli::lsp {

class FileState;
class LanguageServerState;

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

// What "textDocument/codeAction" asks about.
struct CodeActionParams {
  std::string uri;
  Range range;
  // As the editor sent them; the stored diagnostics are used instead.
  std::vector<Diagnostic> diagnostics;
};

// The whole-document formatting edit of a tracked document, if any.
using DocumentFormatter = std::function<std::optional<TextEdit>(FileState&)>;

// GetDiagnosticsInRange()
//
// Copies of `file`'s stored diagnostics whose range equals, contains or
// lies inside `range` (bounds included); a partial overlap does not count.
std::vector<Diagnostic> GetDiagnosticsInRange(const FileState& file,
                                              const Range& range);

// MakeCodeActions()
//
// The actions for `params.range` of a tracked document, in this order:
// autofix quick fixes, ignore directives (one per line, linter and code),
// disabling each linter, formatting with the document's formatters (and
// ignoring their findings), enabling candidate linters, opening the
// configuration, and fixing all. Empty for an untracked document. Takes the
// mutex for the whole computation; `format` runs under it. Throws what
// ComputeEnableCandidates() throws.
std::vector<CodeAction> MakeCodeActions(LanguageServerState& state,
                                        const CodeActionParams& params,
                                        const DocumentFormatter& format);

}  // namespace torvy::cli::lsp
