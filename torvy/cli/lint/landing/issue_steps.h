// The issue steps after linting, in the order they run. Each step is a
// function of its own inputs in a file of its own; this file only calls
// them in order. A step that fails throws and fails the run with it: a
// failure never reads as "no new issues".
//
//   Per result, as the run collects it (CollectIssues):
//     1. ApplyIgnoreDirectives   ignore_directives.h
//     2. FilterBySelection       selection_filter.h
//   Once per run, at its end (FinishIssues):
//     3. ReportUnusedDirectives  unused_directives.h
//     4. HoldTheLine             hold_the_line_result.h
//   On demand, with what the session gathered since the run:
//     5. BuildLandingState       landing_state_builder.h
#pragma once

#include <absl/container/flat_hash_set.h>

#include <deque>
#include <memory>
#include <string>

#include "torvy/cli/lint/context/linter_selection.h"
#include "torvy/cli/lint/definition/lint_settings.h"
#include "torvy/cli/lint/landing/hold_the_line_result.h"
#include "torvy/cli/lint/landing/hold_the_line_types.h"
#include "torvy/cli/lint/landing/ignore_directives.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/lint/landing/nocheck.h"
#include "torvy/cli/lint/results/lint_results.h"

namespace torvy::cli::lint {

class SessionContext;

// CollectIssues()
//
// Steps 1 and 2 on one collected result of `tree`, whose files' directives
// `nocheck` has read.
std::shared_ptr<const LintResultsFactory> CollectIssues(
    std::shared_ptr<const LintResultsFactory> factory, NoCheck& nocheck,
    const LinterSelection& selection, Tree tree);

// FinishIssues()
//
// Steps 3 and 4: the hold-the-line result of a run. Unused directives are
// reported unless a task failed, `skip_ignore_step` is set or the session
// uploads its results. `excluded_input_paths` are the inputs of a stored
// upstream (null: none); they count only when the session was given one.
// Throws what the comparison throws and the contract failures of the
// unused-directive step.
HoldTheLineResult FinishIssues(
    const std::shared_ptr<SessionContext>& session,
    const QueryResults& current_results, const QueryResults& upstream_results,
    NoCheck& current_nocheck, NoCheck& upstream_nocheck, HoldTheLineMode mode,
    const std::deque<LandingState::Notice>& notices, bool has_task_failures,
    bool skip_ignore_step,
    const absl::flat_hash_set<std::string>* excluded_input_paths = nullptr);

}  // namespace torvy::cli::lint
