/*
 * Turns the runs of formatters and of pass/fail linters into lint results. Rewrite pairs the
 * content before formatting with the content after it: the latter is the tool's output, or, for
 * commands that work in place, the file in the run's tree, compared with the one in the workspace.
 * PassFail goes by the exit code and makes the whole output of a failed run one finding. Both need
 * exactly one target when they read the tool's output as a result.
 */
#include "torvy/cli/lint/linters/rewrite_parser.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"
#include "torvy/cli/lint/results/file_overwrite_lint_results.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {
namespace {

constexpr std::string_view kBlank = " \t\n\v\f\r";

// Returns a view into `text`, which must outlive it; text of nothing but blanks gives an empty
// view.
std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

}  // namespace

LintResultsMap Rewrite::Parse(const ActionResult& result) const {
  const LinterCommand& command = GetCommand();
  ResultsBase base = MakeResultsBase(result.duration);
  base.fix_prompt = command.fix_prompt;
  base.fix_verb = command.fix_verb;
  LintResultsMap map;

  if (!command.in_place) {
    PRECONDITION(result.paths.size() == 1);
    const base::RelativePath file =
        result.linter.invocation.relative_dir / result.paths.front();
    const base::AbsolutePath full = result.run_root / file;
    ThrowIfDiscarded(full.path());
    std::string input = ReadWholeFile(full);
    const size_t stripped = Trim(input).size();
    // Taking empty output as the result would propose to empty the file. Input of blanks alone may
    // format to nothing: "x\n" has a stripped size of 1 and throws, " \n" has 0 and passes.
    if (stripped != 0 && result.GetOutput().empty()) {
      throw base::ExternalException(fmt::format(
          "Output of formatter was empty (input size: {}; stripped input "
          "size: {})",
          input.size(), stripped));
    }
    std::string formatted(result.GetOutput());
    map[file] = std::make_shared<FileOverwriteLintResults::Factory>(
        std::move(base), std::move(input), std::move(formatted), file);
    return map;
  }

  // The in-place branch takes its files from the action, not from result.paths; without an action
  // there is nothing to compare.
  if (result.action_context == nullptr ||
      result.action_context->action == nullptr) {
    return map;
  }
  const LintAction& action = *result.action_context->action;
  for (const base::RelativePath& path : action.paths) {
    const base::RelativePath file = action.directory / path;
    std::string formatted = ReadWholeFile(result.run_root / file);
    std::string input;
    try {
      input = ReadWholeFile(result.workspace_root / file);
    } catch (const base::ErrnoException&) {
      // A file the formatter created has no earlier content.
    }
    // `base` is copied here, not moved as above, since each file of the loop needs it.
    map[file] = std::make_shared<FileOverwriteLintResults::Factory>(
        base, std::move(input), std::move(formatted), file);
  }
  return map;
}

LintResultsMap PassFail::Parse(const ActionResult& result) const {
  PRECONDITION(result.paths.size() == 1);
  const DiagnosticPath path =
      MakeDiagnosticPath(result, result.paths.front().string());
  LintResultsMap map;
  // Exit code 0 passes whatever was printed; any other code needs a message.
  if (result.linter.exit_code == 0) {
    map[path.path] = std::make_shared<DiagnosticsLintResults::Factory>(
        MakeResultsBase(0), FileGroupName(result), std::vector<Diagnostic>{});
    return map;
  }
  const std::string_view message = Trim(result.GetOutput());
  if (message.empty()) {
    throw base::UserException(
        "A pass/fail linter must emit an error message to stdout when it "
        "returns exit code 1");
  }
  std::vector<Diagnostic> diagnostics(1);
  Diagnostic& diagnostic = diagnostics.front();
  diagnostic.file_path = path;
  diagnostic.message = std::string(message);
  diagnostic.diagnostic_name = "error";
  diagnostic.level = Level::kHigh;
  map[path.path] = std::make_shared<DiagnosticsLintResults::Factory>(
      MakeResultsBase(result.duration), FileGroupName(result),
      std::move(diagnostics));
  return map;
}

}  // namespace torvy::cli::lint
