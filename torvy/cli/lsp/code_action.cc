/*
 * Builds the list of actions an editor offers for a position or selection, and turns actions and
 * edits into JSON. MakeCodeActions() holds the state's mutex throughout and works from the
 * diagnostics stored for the document, not from those in the request. Most groups use the
 * diagnostics in range; formatting looks at the whole document, and so does fixing all when
 * nothing is selected. Sets drop repeated ignore and disable actions, and AddUnlessConflicting()
 * keeps the combined fix free of clashing edits.
 */
#include "torvy/cli/lsp/code_action.h"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "torvy/cli/lsp/file_state.h"
#include "torvy/cli/lsp/ignore_directive.h"
#include "torvy/cli/lsp/language_server_state.h"

namespace torvy::cli::lsp {

using nlohmann::json;

json ToJson(const std::vector<CodeAction>& actions) {
  // Starts as an array because a default json value is null; an empty list thus gives [].
  json result = json::array();
  for (const CodeAction& action : actions) {
    json object = {{"title", action.title},
                   {"kind", action.kind},
                   {"diagnostics", action.diagnostics},
                   {"isPreferred", action.isPreferred}};
    if (action.edit) object["edit"] = *action.edit;
    if (action.command) {
      // Built as an array for the same reason: a command without arguments still carries [].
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

namespace {

// With a diagnostic at 3:4-3:10, a cursor at 3:6 lies inside it and matches, and so does a
// selection 3:0-4:0 around it. A selection 3:8-3:14 only overlaps it and does not.
bool InRange(const Range& diagnostic, const Range& requested) {
  return diagnostic == requested ||
         (diagnostic.start <= requested.start &&
          diagnostic.end >= requested.end) ||
         (diagnostic.start >= requested.start &&
          diagnostic.end <= requested.end);
}

// Whether edits of two different fixes cannot both be applied: they replace
// a shared character, one inserts strictly inside the other's text, or both
// start at one point, where the editor's order of the two is arbitrary (an
// insertion of one fix at the point where the other inserts or replaces).
bool Conflict(const Range& a, const Range& b) {
  // Ends are exclusive. On one line, 2-5 and 4-8 conflict (2 < 8 and 4 < 5), while 2-5 and 5-8
  // merely touch and do not. An insertion at 5 goes with 2-5 but conflicts with 5-8, where the
  // starts are equal.
  return (a.start < b.end && b.start < a.end) || a.start == b.start;
}

// Adds every edit of `changes` to `gathered`, or none of them when one
// conflicts with an edit gathered before: half a fix breaks the text. Edits
// of the one fix keep their order, so its own insertions at a point stay
// as the tool meant them.
bool AddUnlessConflicting(EditsByUri& gathered, const EditsByUri& changes) {
  // All files of the fix are checked before anything is added, so returning false leaves
  // `gathered` as it was. A clash in one file also drops the fix's edits in the others. The same
  // replacement reported twice clashes with itself and is taken once.
  for (const auto& [uri, edits] : changes) {
    auto earlier = gathered.find(uri);
    if (earlier == gathered.end()) continue;
    for (const TextEdit& edit : edits) {
      for (const TextEdit& other : earlier->second) {
        if (Conflict(other.range, edit.range)) return false;
      }
    }
  }
  for (const auto& [uri, edits] : changes) {
    std::vector<TextEdit>& into = gathered[uri];
    into.insert(into.end(), edits.begin(), edits.end());
  }
  return true;
}

CodeAction CommandAction(std::string title, std::string command,
                         std::vector<nlohmann::json> arguments,
                         std::vector<Diagnostic> diagnostics = {}) {
  return CodeAction{.title = std::move(title),
                    .kind = "quickfix",
                    .diagnostics = std::move(diagnostics),
                    .isPreferred = false,
                    .edit = std::nullopt,
                    .command = Command{.title = "",
                                       .command = std::move(command),
                                       .arguments = std::move(arguments)}};
}

}  // namespace

std::vector<Diagnostic> GetDiagnosticsInRange(const FileState& file,
                                              const Range& range) {
  std::vector<Diagnostic> found;
  // FlattenDiagnostics() returns a new vector, so moving out of it does not touch the stored
  // diagnostics.
  for (Diagnostic& diagnostic : FlattenDiagnostics(file.diagnostics)) {
    if (InRange(diagnostic.range, range))
      found.push_back(std::move(diagnostic));
  }
  return found;
}

std::vector<CodeAction> MakeCodeActions(LanguageServerState& state,
                                        const CodeActionParams& params,
                                        const DocumentFormatter& format) {
  // `file` below refers into `state.documents`, so the lock has to last as long as it is used.
  std::lock_guard lock(state.mutex);
  auto tracked = state.documents.find(params.uri);
  if (tracked == state.documents.end()) return {};
  FileState& file = tracked->second;
  std::vector<CodeAction> actions;

  const std::vector<Diagnostic> in_range =
      GetDiagnosticsInRange(file, params.range);
  // Each autofix becomes an action of its own, so a diagnostic with two fixes is listed twice.
  for (const Diagnostic& diagnostic : in_range) {
    for (const Autofix& autofix : diagnostic.data.allAutofixes) {
      actions.push_back(CodeAction{
          .title = fmt::format(
              "Apply auto fix: {} (Torvy)",
              autofix.message.empty() ? diagnostic.message : autofix.message),
          .kind = "quickfix",
          .diagnostics = {diagnostic},
          .isPreferred = true,
          .edit = WorkspaceEdit{.changes = autofix.changes},
          .command = std::nullopt});
    }
  }

  std::set<std::tuple<uint64_t, std::string, std::string>> ignored;
  for (const Diagnostic& diagnostic : in_range) {
    // Formatting findings get their ignore action further down, next to the format action.
    if (diagnostic.data.provideAutoformatFix) continue;
    std::optional<CodeAction> action = MakeIgnoreCodeActions(
        file.comment_format, file.text, diagnostic, file.uri);
    if (!action) continue;
    if (ignored
            .emplace(diagnostic.range.start.line, diagnostic.source,
                     diagnostic.code)
            .second) {
      actions.push_back(std::move(*action));
    }
  }

  std::set<std::string> disabled;
  for (const Diagnostic& diagnostic : in_range) {
    // Findings whose source is "torvy" name no linter to disable. For the others the first
    // diagnostic of each source in range is the one attached.
    if (diagnostic.source == "torvy") continue;
    if (!disabled.insert(diagnostic.source).second) continue;
    actions.push_back(CommandAction(
        fmt::format("Disable '{}' for repo (Torvy)", diagnostic.source),
        "torvy.checkDisable", {diagnostic.source}, {diagnostic}));
  }

  // Runs over the whole document, not just the range, since the formatting edit covers all of it.
  // A formatter without an edit gives no format action, but its finding can still be ignored.
  for (const Diagnostic& diagnostic : FlattenDiagnostics(file.diagnostics)) {
    if (!diagnostic.data.provideAutoformatFix) continue;
    if (std::optional<TextEdit> edit = format(file)) {
      actions.push_back(CodeAction{
          .title =
              fmt::format("Format document with {} (Torvy)", diagnostic.source),
          .kind = "quickfix",
          .diagnostics = {diagnostic},
          .isPreferred = true,
          .edit = WorkspaceEdit{.changes = {{file.uri, {std::move(*edit)}}}},
          .command = std::nullopt});
    }
    if (std::optional<CodeAction> ignore = MakeIgnoreCodeActions(
            file.comment_format, file.text, diagnostic, file.uri)) {
      actions.push_back(std::move(*ignore));
    }
  }

  // Computed once for a path and then reused. The at() below throws unless
  // ComputeEnableCandidates() leaves an entry for the path, even an empty one.
  if (!state.enable_candidates.contains(file.path)) {
    ComputeEnableCandidates(state, file.path);
  }
  const std::vector<EnableCandidate>& candidates =
      state.enable_candidates.at(file.path);
  for (const EnableCandidate& candidate : candidates) {
    actions.push_back(
        CommandAction(fmt::format("Enable linter '{}' (Torvy)", candidate.name),
                      "torvy.checkEnable", {candidate.name}));
  }

  if (!disabled.empty() || !candidates.empty()) {
    actions.push_back(
        CommandAction("Configure Torvy", "torvy.openConfigFile", {}));
  }

  // Appended in every case, so a tracked document gets at least this action. Without any autofix
  // `edit` stays unset and ToJson() leaves it out.
  CodeAction fix_all{.title = "(Torvy) Fix all",
                     .kind = "source.fixAll",
                     .diagnostics = {},
                     .isPreferred = false,
                     .edit = std::nullopt,
                     .command = std::nullopt};
  // A bare cursor such as 3:6-3:6 means the whole document; a real selection limits the fixes to
  // the diagnostics in range.
  const std::vector<Diagnostic> fixable =
      params.range.start == params.range.end
          ? FlattenDiagnostics(file.diagnostics)
          : in_range;
  for (const Diagnostic& diagnostic : fixable) {
    bool gathered = false;
    for (const Autofix& autofix : diagnostic.data.allAutofixes) {
      if (!fix_all.edit) fix_all.edit.emplace();
      // `|=` still calls the function when `gathered` is already true, so every autofix is tried.
      // Earlier ones win: after a fix for 2-5, one for 4-8 on the same line is left out.
      gathered |= AddUnlessConflicting(fix_all.edit->changes, autofix.changes);
    }
    // Lists just the diagnostics with at least one fix taken in, so one whose fixes all clashed is
    // not claimed as fixed.
    if (gathered) fix_all.diagnostics.push_back(diagnostic);
  }
  actions.push_back(std::move(fix_all));
  return actions;
}

}  // namespace torvy::cli::lsp
