/*
 * Moves one document through its lint states and merges lint results into what it holds.
 * UpdateResults() decides from open_state and the time in submission_status whether results still
 * apply, shifts them through pending_changes, marks the document as holding results, fills in
 * ignore edits and last copies the lists into diagnostics. ResetToSaved() also serves as its
 * recovery when open_state and submission_status disagree. FlattenDiagnostics() turns the nested
 * store into one list.
 */
#include "torvy/cli/lsp/file_state.h"

#include <utility>

#include "torvy/cli/lsp/log.h"
#include "torvy/cli/lsp/shift_diagnostics.h"

namespace torvy::cli::lsp {

FileState::FileState(std::string uri_in, std::string path_in,
                     const lint::CommentFormat* format,
                     std::optional<std::string> text_from_disk)
    : uri(std::move(uri_in)), path(std::move(path_in)), comment_format(format) {
  if (text_from_disk) {
    if (text_from_disk->empty()) {
      // Reads the member `uri`, since `uri_in` was already moved from in the initializer list.
      LSP_LOG(err, "Received empty text for file from file read {}", uri);
    }
    text = std::move(*text_from_disk);
  }
}

void FileState::UpdateResults(DiagnosticStore& results,
                              SteadyNanos results_time,
                              const IgnoreEditMaker* make_ignore_edit) {
  switch (open_state) {
    case OpenState::kOpen:
    case OpenState::kClosed:
      return;
    case OpenState::kSubmitted: {
      const auto* submitted = std::get_if<Submitted>(&submission_status);
      if (submitted == nullptr) {
        // Fresh results cannot be placed against an unknown submission;
        // the next save or submission starts the document over.
        LSP_LOG(err,
                "Dropping results for {}: submitted, but its submission "
                "record is of kind {}",
                uri, submission_status.index());
        ResetToSaved();
        return;
      }
      // With a submission at 6, results stamped 5 are dropped, while those stamped 6 or 8 go on to
      // be stored.
      if (submitted->time > results_time) return;
      break;
    }
    case OpenState::kResultsReceived: {
      const auto* received = std::get_if<ResultsReceived>(&submission_status);
      if (received == nullptr) {
        LSP_LOG(err,
                "Dropping results for {}: results received, but its "
                "submission record is of kind {}",
                uri, submission_status.index());
        ResetToSaved();
        return;
      }
      if (received->time > results_time) return;
      break;
    }
  }

  // Shift first: it is the step that can throw, and nothing is stored yet.
  if (pending_changes && !pending_changes->changes.empty()) {
    // The shifted lists are written back into the caller's `results`, so a throw part way leaves
    // some of them moved but no member of the document touched.
    for (auto& [linter, targets] : results) {
      for (auto& [target, list] : targets) {
        list = ShiftDiagnostics(list, pending_changes->changes, uri);
      }
    }
  }
  open_state = OpenState::kResultsReceived;
  submission_status = ResultsReceived{.time = results_time, .extra = 0};

  // The second test catches an empty std::function, which would throw std::bad_function_call when
  // called.
  if (make_ignore_edit != nullptr && *make_ignore_edit) {
    for (auto& [linter, targets] : results) {
      for (auto& [target, list] : targets) {
        // Runs after the shift, so the maker sees each range at its moved position, and before the
        // copy below, so the stored diagnostics carry the edits.
        for (Diagnostic& diagnostic : list) {
          diagnostic.data.ignoreIssueAutofix =
              (*make_ignore_edit)(comment_format, text, diagnostic);
        }
      }
    }
  }

  for (const auto& [linter, targets] : results) {
    auto& stored = diagnostics[linter];
    // Drops all targets of this linter, including those the new results don't mention; linters
    // absent from `results` are never reached.
    stored.clear();
    for (const auto& [target, list] : targets) {
      if (!list.empty()) published = false;
      stored[target] = list;
    }
  }
}

void FileState::ResetToSaved() {
  open_state = OpenState::kOpen;
  submission_status = NotSubmitted{};
  pending_changes.reset();
  format_cache.clear();
}

std::vector<Diagnostic> FlattenDiagnostics(const DiagnosticStore& store) {
  std::vector<Diagnostic> all;
  for (const auto& [linter, targets] : store) {
    for (const auto& [target, list] : targets) {
      all.insert(all.end(), list.begin(), list.end());
    }
  }
  return all;
}

}  // namespace torvy::cli::lsp
