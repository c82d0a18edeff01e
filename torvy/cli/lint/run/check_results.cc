/*
 * Turns the final state of a check run into its results: a verdict, JSON, text and an exit code.
 * CheckIoOf() gathers the streams and settings the other functions write through, and
 * FinishUserCheck() ties the steps together for the interactive mode: JSON first, then text, then
 * the verdict, and for a failing git hook a question to the user. AddLoopAbortFailures() must run
 * before the verdict, because the failures it appends make the state fail.
 */
#include "torvy/cli/lint/run/check_results.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "torvy/base/cli/prompt.h"
#include "torvy/base/exceptions.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/definition/client_options.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/lint/landing/landing_state_printer.h"
#include "torvy/cli/report/error_report.h"

namespace torvy::cli::lint {

namespace fs = std::filesystem;

// The result refers to the context's streams and output file without owning them, so it must not
// outlive the context.
CheckIo CheckIoOf(context::AppContext& context) {
  CheckIo io{.in = context.in, .out = context.out};
  io.color = context.color;
  io.json = context.options.output == context::OutputType::kJson;
  io.output_file = context.options.output_file_handle.get();
  if (context.paths) io.report_dir = context.paths->out_dir;
  io.terminal = ::isatty(::fileno(context.in.stream())) == 1 &&
                ::isatty(::fileno(context.out.stream())) == 1;
  return io;
}

bool IsPassing(const LandingState& state) {
  if (!state.unformatted_files.empty() || !state.task_failures.empty() ||
      !state.discards.empty()) {
    return false;
  }
  // An issue that is not new and not below its threshold passes when the state compares with the
  // upstream, and fails when it does not. One below the threshold never blocks, even when new.
  for (const LandingState::FileIssue& issue : state.issues) {
    if (issue.below_threshold) continue;
    if (!state.compare_to_upstream || issue.issue_class == IssueClass::kNew) {
      return false;
    }
  }
  return true;
}

bool ReachedIterationLimit(const FileAutofixState& file) {
  // The set holds distinct pass numbers, so several fixes in one pass count once; the limit is met
  // at the tenth different pass.
  return file.iterations.size() >= kMaxAutofixIterations;
}

void AddLoopAbortFailures(const AutofixMap& files, const fs::path& report_dir,
                          LandingState& state) {
  for (const auto& [path, file] : files) {
    if (!ReachedIterationLimit(file)) continue;
    // One failure and one report per linter: a file that two linters kept rewriting adds two
    // entries with the same message but different names.
    for (const std::string& linter : file.linters) {
      // Never thrown; it only supplies the text of the report.
      const base::UserException error(
          "Unable to resolve autofixes from incompatible linters. Please "
          "check your configuration and try again.");
      const ErrorReport report = ReportInternalError(
          error, {.title = fmt::format("Check loop aborted after {} iterations",
                                       file.iterations.size())});
      fs::create_directories(report_dir);
      state.task_failures.push_back(
          {.name = linter,
           .message = fmt::format("{} check loop aborted", path),
           .detail_path = WriteErrorReportFile(report_dir, report)});
    }
  }
}

void WriteJsonResults(const CheckIo& io, const LandingState& state) {
  // JSON output takes precedence: the output file gets nothing then, even if one was opened.
  base::File* target = io.json ? &io.out : io.output_file;
  if (target == nullptr) return;
  // Megabytes for a large check: the line end goes on in place.
  std::string json = ToJson(state);
  json += '\n';
  target->Write(json);
  target->Flush();
}

void PrintFailureDetails(const CheckIo& io, const LandingState& state) {
  if (state.task_failures.empty()) return;
  io.out.Write("\n");
  for (const LandingState::TaskFailure& failure : state.task_failures) {
    // A failure without a readable location is passed over silently; the leading blank line has
    // been written by then.
    if (failure.detail_path.empty() || !fs::exists(failure.detail_path)) {
      continue;
    }
    base::File detail = base::File::Open(failure.detail_path, O_RDONLY, "rb");
    io.out.Write(fmt::format("# {}\n", failure.detail_path.string()));
    io.out.Write(detail.ReadRemaining());
    io.out.Write("\n");
  }
}

int FinishUserCheck(const CheckIo& io, const LandingState& state,
                    uint64_t checked_file_count, const ClientOptions& options) {
  if (state.check_stats.file_count == checked_file_count) {
    WriteJsonResults(io, state);
  } else {
    // Later passes lint only what the fixes rewrote; the count the summary
    // line gives is the first pass's, and the JSON gives the same.
    LandingState counted = state;
    // If the first pass linted 40 files and the last one 2, the state says 2 while JSON and text
    // both give 40. The change goes into a copy because the caller's state is read-only here.
    counted.check_stats.file_count = checked_file_count;
    WriteJsonResults(io, counted);
  }
  // With JSON output the stream carries the JSON document alone, so no text may follow it.
  if (!io.json) {
    io.out.Write("\n");
    io.out.Flush();
    PrintOptions print_options;
    if (!io.report_dir.empty()) {
      print_options.details_directory = io.report_dir.string();
    }
    const PrintContext print_context{.working_directory = {},
                                     .landing_state = &state,
                                     .checked_file_count = checked_file_count};
    io.out.Write(PrintLandingState(print_context, options, io.color,
                                   /*summary_only=*/0, print_options));
    if (options.print_failures) PrintFailureDetails(io, state);
    io.out.Flush();
  }

  if (IsPassing(state)) return 0;
  const bool hook = options.trigger == Trigger::kGitCommit ||
                    options.trigger == Trigger::kGitPush;
  // The input is tested again because `terminal` is true by default, so a CheckIo filled in by
  // hand could claim a terminal that is not there.
  if (!hook || !io.terminal || ::isatty(::fileno(io.in.stream())) == 0) {
    return 1;
  }
  io.out.Write("\n");
  // The prompt writes through a duplicate with its own buffer, so pending text must go out first
  // to appear above the question.
  io.out.Flush();
  base::Tty tty(base::File::Duplicate(io.in, "r"),
                base::File::Duplicate(io.out, "w"));
  // Starts as a refusal, so unless the prompt sets it to true the run still ends with 1.
  bool go_on = false;
  tty.Confirm("Changes not currently passing checks. Continue anyway?", go_on);
  return go_on ? 0 : 1;
}

}  // namespace torvy::cli::lint
