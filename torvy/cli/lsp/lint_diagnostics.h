// Lint results as the editor's diagnostics: the issues and unformatted
// files of a landing state become Diagnostic records stored in the tracked
// documents, superseding what the same linters reported before, and its
// task failures become the failure records that "$torvy/publishFailures"
// reports. Publishing is the caller's.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/lsp/diagnostic_ranges.h"
#include "torvy/cli/lsp/file_state.h"
#include "torvy/cli/lsp/language_server_state.h"

namespace torvy::cli::lsp {

// The diagnostics one landing state gives, and the (linter, path) pairs its
// lint actions ran on.
struct AggregatedDiagnostics {
  // URI -> linter -> target path -> diagnostics.
  std::unordered_map<std::string, DiagnosticStore> diagnostics;
  std::vector<std::pair<std::string, std::string>> lint_actions_to_clear;
};

// What every landing state of one submission is read with.
struct SubmissionResults {
  LanguageServerState& state;
  FileCache& files;
  // The relative paths the submission queued.
  const std::set<std::string>& queued;
  // When the submission began reading results (steady clock).
  SteadyNanos results_time = 0;
  // When it began, on the file clock: files changed since are refused.
  std::filesystem::file_time_type start_time;
  // Fills the ignore edits of stored diagnostics; may be null.
  const IgnoreEditMaker* make_ignore_edit = nullptr;
};

// AggregateDiagnosticsByFile()
//
// Builds the diagnostics of `landing` into `out`, clears what the landing
// state's lint actions superseded in the documents that wait for these
// results, and stores the new diagnostics in the tracked documents, making
// a document for the configuration file, a changed file or a queued file
// that has none. True when anything was built or is to be cleared. Takes
// the state's mutex for its last steps; throws what reading a new
// document's file or FileState::UpdateResults() throws.
bool AggregateDiagnosticsByFile(SubmissionResults& submission,
                                AggregatedDiagnostics& out,
                                const lint::LandingState& landing);

// MakeDiagnostic()
//
// Fills `diagnostic` for `issue` in the file that `index` indexes: at
// `range` when given, else at the issue's line and column; with its
// severity, code, link and autofixes (edits of files `files` cannot read
// are left out).
void MakeDiagnostic(const lint::LandingState::FileIssue& issue,
                    Diagnostic& diagnostic, FileCache& files,
                    const base::AbsolutePath& root,
                    const lint::LineIndex& index, const lint::Range* range);

// RecordFailures()
//
// Groups `failures` by name into `out` (detail paths as URIs) and, unless
// the state's failure lock is set, replaces the state's records of those
// names, due for publication again. True when there was any failure.
bool RecordFailures(
    LanguageServerState& state,
    std::unordered_map<std::string, std::vector<FailureEntry>>& out,
    const std::vector<lint::LandingState::TaskFailure>& failures,
    SteadyNanos results_time);

}  // namespace torvy::cli::lsp
