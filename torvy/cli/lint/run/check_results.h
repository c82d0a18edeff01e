// The end of a check run: whether a landing state passes, the JSON and text
// results, and the failures of files whose autofixes never settle. Shared by
// the interactive mode and the CI mode; the loops themselves live elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "torvy/base/files/file.h"

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::lint {

struct ClientOptions;
struct LandingState;

// The number of passes in which one file may receive autofixes before the
// re-check loop gives up on it.
inline constexpr size_t kMaxAutofixIterations = 10;

// What the loop knows about the autofixes applied to one file.
struct FileAutofixState {
  // The passes in which an applied autofix named the file.
  std::set<uint64_t> iterations;
  // The linters whose applied diagnostics named the file.
  std::set<std::string> linters;
  // The next "Auto-fixed" line for the file is printed even in a pass that
  // already named it.
  bool announce = true;
  // Without details a file gets one "Formatted" and one "Auto-fixed" line
  // per check, however many re-check passes rewrite it again.
  bool formatted_shown = false;
  bool fixed_shown = false;
};

// Keyed by the path as the autofix names it; ordered so that restores and
// failures come out the same way every run.
using AutofixMap = std::map<std::string, FileAutofixState>;

// What a check run needs of the application context to talk to the user.
struct CheckIo {
  base::File& in;
  base::File& out;
  // 1 styled, 0 plain.
  int color = 1;
  bool json = false;
  // The --output-file file, when one was opened.
  base::File* output_file = nullptr;
  // Where error reports and failure detail files go.
  std::filesystem::path report_dir = {};
  // Both streams are a terminal: only then is the user asked anything.
  bool terminal = true;
};

// CheckIoOf()
//
// The context's streams and settings; the report directory is the paths
// record's, empty without one.
CheckIo CheckIoOf(context::AppContext& context);

// IsPassing()
//
// True when the state has no unformatted files, task failures or discards,
// and no blocking issue: one not below its threshold that is new, or any
// such issue when the state does not compare with the upstream.
bool IsPassing(const LandingState& state);

// ReachedIterationLimit()
//
// Whether the file received autofixes in kMaxAutofixIterations passes.
bool ReachedIterationLimit(const FileAutofixState& file);

// AddLoopAbortFailures()
//
// For every file of `files` that reached the limit and every linter that
// fixed it, writes an error report into `report_dir` (created when missing)
// and appends a task failure naming the linter, "<path> check loop aborted"
// and the report. Throws when a report cannot be written.
void AddLoopAbortFailures(const AutofixMap& files,
                          const std::filesystem::path& report_dir,
                          LandingState& state);

// WriteJsonResults()
//
// The state as JSON plus "\n": to `io.out` for JSON output, else to the
// output file when there is one, else nowhere.
void WriteJsonResults(const CheckIo& io, const LandingState& state);

// PrintFailureDetails()
//
// For each task failure whose detail file exists: "# <path>", the file's
// content and a blank line, after one leading blank line. Nothing without
// failures. Throws when a detail file cannot be read.
void PrintFailureDetails(const CheckIo& io, const LandingState& state);

// FinishUserCheck()
//
// The results of an interactive run once its loop is over: JSON results,
// the text rendering (with failure details under --print-failures), and the
// exit code, 0 when the state passes. A failing run started by a git hook
// in a terminal asks whether to go on anyway; yes makes it 0.
int FinishUserCheck(const CheckIo& io, const LandingState& state,
                    uint64_t checked_file_count, const ClientOptions& options);

}  // namespace torvy::cli::lint
