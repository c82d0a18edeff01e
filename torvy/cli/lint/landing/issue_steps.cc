#include "torvy/cli/lint/landing/issue_steps.h"

#include <utility>

#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/landing/selection_filter.h"
#include "torvy/cli/lint/landing/unused_directives.h"

namespace torvy::cli::lint {

std::shared_ptr<const LintResultsFactory> CollectIssues(
    std::shared_ptr<const LintResultsFactory> factory, NoCheck& nocheck,
    const LinterSelection& selection, Tree tree) {
  factory = ApplyIgnoreDirectives(std::move(factory), nocheck, tree);
  // Must be after the ignore directives: a directive on a finding the
  // selection drops is still used, not reported as doing nothing.
  return FilterBySelection(std::move(factory), selection);
}

HoldTheLineResult FinishIssues(
    const std::shared_ptr<SessionContext>& session,
    const QueryResults& current_results, const QueryResults& upstream_results,
    NoCheck& current_nocheck, NoCheck& upstream_nocheck, HoldTheLineMode mode,
    const std::deque<LandingState::Notice>& notices, bool has_task_failures,
    bool skip_ignore_step,
    const absl::flat_hash_set<std::string>* excluded_input_paths) {
  HtlResults current = ToHtlResults(current_results);
  HtlResults upstream = ToHtlResults(upstream_results);

  // Must be after every result's directives were applied, which marks the
  // used ones. A run with failed tasks cannot vouch that a directive is
  // unused, and an upload carries the linters' findings only.
  if (!has_task_failures && !skip_ignore_step &&
      !session->options_.upload_options) {
    absl::flat_hash_set<std::string> unsupported;
    for (const LandingState::Notice& notice : notices) {
      if (notice.unsupported) unsupported.insert(notice.name);
    }
    const KeepNoCheckDiagnostic keep(session->GetLintContext(),
                                     std::move(unsupported));
    ReportUnusedDirectives(current, current_nocheck, keep);
    ReportUnusedDirectives(upstream, upstream_nocheck, keep);
  }

  // Must be after the unused directives: their findings are held like any
  // other.
  HoldTheLineResult result =
      HoldTheLine(*session, current, upstream, mode, excluded_input_paths);
  for (auto& [key, lint_result] : current) {
    // Those without findings nothing points into.
    if (key.linter == kTorvyLinter && lint_result.factory != nullptr &&
        lint_result.factory->ResultCount() != 0) {
      result.made_results.emplace(key.path, std::move(lint_result.factory));
    }
  }
  return result;
}

}  // namespace torvy::cli::lint
