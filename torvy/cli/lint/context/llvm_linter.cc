/*
 * Turns the exported fixes of one tool run into a result map with one entry. ParseResult reads the
 * diagnostics, gives each its issue URL and moves them into a factory stored under the target's
 * path.
 */
#include "torvy/cli/lint/context/llvm_linter.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/linters/interface.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"

namespace torvy::cli::lint {

LintResultsMap LlvmLinter::ParseResult(const ActionResult& result) const {
  // With several targets there would be no single key for the diagnostics, so even an empty
  // document is refused then.
  PRECONDITION(result.paths.size() == 1);
  const base::RelativePath key =
      result.linter.invocation.relative_dir / result.paths.front();
  std::vector<Diagnostic> diagnostics = ReadLlvmFixes(result);
  for (Diagnostic& diagnostic : diagnostics) {
    diagnostic.issue_url = FormatIssueUrl(diagnostic.diagnostic_name);
  }
  ResultsBase base;
  base.linter_name = definition().name;
  base.is_formatter = command().kind == CommandKind::kFormat;
  base.duration = result.duration;
  LintResultsMap map;
  map[key] = std::make_shared<DiagnosticsLintResults::Factory>(
      std::move(base), FileGroupName(result), std::move(diagnostics));
  return map;
}

std::string LlvmLinter::FormatIssueUrl(std::string_view code) const {
  if (code == "clang-diagnostic-error") return "";
  return Linter::FormatIssueUrl(code);
}

}  // namespace torvy::cli::lint
