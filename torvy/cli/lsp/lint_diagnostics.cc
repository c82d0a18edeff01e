/*
 * Turns the issues of a landing state into editor diagnostics in two phases. The first fills the
 * caller's AggregatedDiagnostics without holding the state's mutex. The second takes copies, locks
 * the mutex, clears what the lint actions superseded in waiting documents, and then stores the new
 * lists. Clearing has to come before storing, because it erases by linter and target path and
 * could otherwise drop results that were just stored. Task failures follow the same pattern: they
 * are gathered into `out`, copied, and stored under the lock.
 */
#include "torvy/cli/lsp/lint_diagnostics.h"

#include <fcntl.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "torvy/base/files/file.h"
#include "torvy/cli/lint/definition/lint_action.h"
#include "torvy/cli/lint/results/diagnostic.h"
#include "torvy/cli/lint/results/line_index.h"
#include "torvy/cli/lsp/json_access.h"
#include "torvy/cli/lsp/log.h"
#include "torvy/cli/lsp/uri.h"

namespace torvy::cli::lsp {
namespace {

using lint::IssueClass;
using lint::Level;

// An issue of level kNone ranks with kHigh and shows as an error (1 in the protocol). kMedium is a
// warning (2), while kLow and kNote both become information (3).
uint32_t SeverityOf(Level level) {
  switch (level) {
    case Level::kHigh:
    case Level::kNone:
      return 1;
    case Level::kMedium:
      return 2;
    case Level::kLow:
    case Level::kNote:
      return 3;
  }
  // Reached only for a value outside the listed enumerators, which then gets the mildest number
  // used here.
  return 3;
}

std::string UriOf(const base::AbsolutePath& root,
                  const base::RelativePath& path) {
  return PathToUri(root, path);
}

// The time at which a document waiting for results was handed out or got
// its last ones; nothing for a document that waits for none.
std::optional<SteadyNanos> WaitingSince(const FileState& document) {
  if (document.open_state == OpenState::kSubmitted) {
    // get_if gives null when the variant holds another alternative, so a document whose state and
    // status disagree falls through to nullopt and counts as not waiting.
    if (const auto* s = std::get_if<Submitted>(&document.submission_status)) {
      return s->time;
    }
  } else if (document.open_state == OpenState::kResultsReceived) {
    if (const auto* r =
            std::get_if<ResultsReceived>(&document.submission_status)) {
      return r->time;
    }
  }
  return std::nullopt;
}

}  // namespace

// Autofixes are appended and the link is set only when there is one, so a reused `diagnostic`
// would keep old entries. AggregateDiagnosticsByFile() passes a newly added element each time.
void MakeDiagnostic(const lint::LandingState::FileIssue& issue,
                    Diagnostic& diagnostic, FileCache& files,
                    const base::AbsolutePath& root,
                    const lint::LineIndex& index, const lint::Range* range) {
  const RangeResult place =
      range != nullptr
          ? MakeRangeFromDiagnosticRange(range->offset, range->length, index,
                                         Widen::kYes)
          : MakeRangeFromPosition(issue.line, issue.column, index, Widen::kYes);
  diagnostic.range = place.range;
  diagnostic.severity = SeverityOf(issue.level);
  diagnostic.source = issue.linter;
  diagnostic.message = issue.message;
  diagnostic.code = issue.code;
  diagnostic.data.provideAutoformatFix = false;
  diagnostic.data.issueClass = static_cast<int32_t>(issue.issue_class);
  diagnostic.data.belowThreshold = issue.below_threshold;
  diagnostic.data.wholeFile = place.whole_file;
  diagnostic.data.ignoreIssueAutofix.reset();
  if (!issue.issue_url.empty()) {
    diagnostic.codeDescription = CodeDescription{issue.issue_url};
  }
  for (const lint::Autofix& fix : issue.autofix_options) {
    Autofix& autofix = diagnostic.data.allAutofixes.emplace_back();
    autofix.message = fix.message;
    for (const lint::Replacement& replacement : fix.replacements) {
      const base::AbsolutePath path = root / replacement.file_path.path;
      // operator[] enters the URI before the file is read, so a fix that touches an unreadable
      // file still lists that file, with no edits.
      std::vector<TextEdit>& edits =
          autofix.changes[UriOf(root, replacement.file_path.path)];
      const std::optional<CachedFile> file =
          files.GetFile(path.string(), std::nullopt);
      if (!file) continue;
      // An edit replaces exactly the given span, hence no widening: offset 5 and length 2 in "echo
      // $x" must touch only "$x".
      edits.push_back({.range = MakeRangeFromDiagnosticRange(
                                    replacement.offset, replacement.length,
                                    *file->line_index, Widen::kNo)
                                    .range,
                       .newText = replacement.replacement_text});
    }
  }
}

bool AggregateDiagnosticsByFile(SubmissionResults& submission,
                                AggregatedDiagnostics& out,
                                const lint::LandingState& landing) {
  LanguageServerState& state = submission.state;
  const base::AbsolutePath& root = state.workspace_root;
  bool anything = false;

  for (const lint::LintAction& action : landing.lint_actions) {
    // Upstream actions clear nothing, so what is stored for their linter and path stays.
    if (action.upstream) continue;
    for (const base::RelativePath& path : action.paths) {
      out.lint_actions_to_clear.emplace_back(action.linter, path.string());
      // A linter that ran and found nothing still counts, since its older findings have to go.
      anything = true;
    }
  }

  // Issues by (linter, target path), then by URI, in landing-state order.
  std::map<
      std::pair<std::string, std::string>,
      std::map<std::string, std::vector<const lint::LandingState::FileIssue*>>>
      groups;
  for (const lint::LandingState::FileIssue& issue : landing.issues) {
    if (issue.issue_class == IssueClass::kFixed) continue;
    if (!submission.files.GetFile((root / issue.file).string(),
                                  submission.start_time)) {
      continue;
    }
    groups[{issue.linter, issue.target_path.string()}][UriOf(root, issue.file)]
        .push_back(&issue);
  }
  for (const auto& [key, by_uri] : groups) {
    const auto& [linter, target] = key;
    for (const auto& [uri, issues] : by_uri) {
      for (const lint::LandingState::FileIssue* issue : issues) {
        // This second lookup fetches the line index that places the issue. It returns an optional
        // of its own, which is checked before use.
        const std::optional<CachedFile> file = submission.files.GetFile(
            (root / issue->file).string(), submission.start_time);
        if (!file) continue;
        std::vector<Diagnostic>& list = out.diagnostics[uri][linter][target];
        if (issue->ranges.empty()) {
          LSP_LOG(info, "making range for linter {} on file {} - empty ranges",
                  linter, issue->file);
          MakeDiagnostic(*issue, list.emplace_back(), submission.files, root,
                         *file->line_index, nullptr);
        } else {
          // An issue with three ranges becomes three diagnostics that differ only in their place.
          for (const lint::Range& range : issue->ranges) {
            LSP_LOG(info,
                    "making range for linter {} on file {} - non-empty ranges",
                    linter, issue->file);
            MakeDiagnostic(*issue, list.emplace_back(), submission.files, root,
                           *file->line_index, &range);
          }
        }
        anything = true;
      }
    }
  }

  for (const lint::LandingState::FileIssue& entry : landing.unformatted_files) {
    const std::string path = (root / entry.file).string();
    if (submission.files.Failed(path)) continue;
    const std::optional<CachedFile> file =
        submission.files.GetFile(path, submission.start_time);
    if (!file) continue;
    Diagnostic diagnostic;
    diagnostic.range =
        MakeRangeFromPosition(0, 0, *file->line_index, Widen::kYes).range;
    diagnostic.severity = 1;
    diagnostic.code = entry.code;
    diagnostic.source = entry.linter;
    diagnostic.message = "Incorrect formatting";
    diagnostic.data.provideAutoformatFix = true;
    diagnostic.data.wholeFile = true;
    diagnostic.data.issueClass = static_cast<int32_t>(entry.issue_class);
    diagnostic.data.belowThreshold = entry.below_threshold;
    out.diagnostics[UriOf(root, entry.file)][entry.linter]
                   [entry.target_path.string()]
                       .push_back(std::move(diagnostic));
    anything = true;
  }

  // Copying before the lock keeps that work outside it, and `out` keeps its own lists whatever
  // UpdateResults() does with those it is given. Entries already in `out` from an earlier call are
  // stored again too.
  std::unordered_map<std::string, DiagnosticStore> fresh = out.diagnostics;
  const auto to_clear = out.lint_actions_to_clear;
  std::lock_guard lock(state.mutex);

  for (auto& [uri, document] : state.documents) {
    const std::optional<SteadyNanos> since = WaitingSince(document);
    // With results_time 10, a document waiting since 5 is cleared, while one handed out at 20 is
    // left to its own later results.
    if (!since || *since > submission.results_time) continue;
    if (to_clear.empty()) continue;
    // The JSON serves only the trace line, so the level is checked before building it.
    if (spdlog::default_logger_raw()->should_log(spdlog::level::trace)) {
      nlohmann::json listed = nlohmann::json::array();
      for (const auto& [linter, path] : to_clear) {
        listed.push_back({{"linter", linter}, {"target_path", path}});
      }
      LSP_LOG(trace, "Lint actions to clear {}", DumpForLog(listed));
    }
    for (const auto& [linter, path] : to_clear) {
      auto stored = document.diagnostics.find(linter);
      if (stored == document.diagnostics.end()) continue;
      auto target = stored->second.find(path);
      // Erasing nothing must not mark the document as unpublished, so absent and empty lists are
      // passed over.
      if (target == stored->second.end() || target->second.empty()) continue;
      document.published = false;
      stored->second.erase(target);
    }
  }

  for (auto& [uri, results] : fresh) {
    const std::string path = UriToPath(root, uri).string();
    auto it = state.documents.find(uri);
    if (it == state.documents.end()) {
      // The configuration file gets a document even when neither changed nor queued. Any other
      // file must be changed or queued, and also be a workspace file.
      const bool is_config = std::filesystem::path(path).lexically_normal() ==
                             std::filesystem::path(kConfigFilePath);
      const bool wanted = state.changed_files.contains(path) ||
                          submission.queued.contains(path);
      if (!is_config && !(wanted && state.UriIsWorkspaceFile(uri))) continue;
      base::File file = base::File::Open((root / path).path(), O_RDONLY, "rb");
      FileState document(uri, path, GetCommentFormat(state, path),
                         file.ReadRemaining());
      // The new document is set up as if it had been handed out at results_time, before its first
      // results are stored.
      document.open_state = OpenState::kSubmitted;
      document.submission_status = Submitted{submission.results_time};
      document.UpdateResults(results, submission.results_time,
                             submission.make_ignore_edit);
      state.documents.emplace(uri, std::move(document));
      continue;
    }
    FileState& document = it->second;
    // A closed document takes results only while its file is among the changed ones; being queued
    // is not enough.
    if (document.open_state == OpenState::kClosed &&
        !state.changed_files.contains(path)) {
      continue;
    }
    document.UpdateResults(results, submission.results_time,
                           submission.make_ignore_edit);
  }
  return anything;
}

bool RecordFailures(
    LanguageServerState& state,
    std::unordered_map<std::string, std::vector<FailureEntry>>& out,
    const std::vector<lint::LandingState::TaskFailure>& failures,
    SteadyNanos results_time) {
  for (const lint::LandingState::TaskFailure& failure : failures) {
    std::string uri =
        "file://" +
        EscapeUri(failure.detail_path.is_absolute()
                      ? failure.detail_path.string()
                      : (state.workspace_root / failure.detail_path.string())
                            .string());
    out[failure.name].push_back({std::move(uri), failure.message});
  }
  const auto copy = out;
  std::lock_guard lock(state.mutex);
  if (!state.failure_lock) {
    for (const auto& [name, list] : copy) {
      FailureRecord& record = state.failures[name];
      // The list replaces the old one and holds everything gathered in `out` under this name,
      // including entries from earlier calls with the same `out`.
      record.failures = list;
      record.recorded_at = results_time;
      // Resetting both fields makes the record due again even if its predecessor was already
      // handed out.
      record.published_at = 0;
      record.handed_out = false;
    }
  }
  // Tells whether failures came in, not whether they were stored, so it is true under the failure
  // lock as well.
  return !failures.empty();
}

}  // namespace torvy::cli::lsp
