// The end of a lint run: both sides' results in the comparison's key form,
// the ignore directives that suppressed nothing reported as findings of the
// built-in linter "torvy" (with the directives that silence those), and the
// hold-the-line comparison with the session's options.
//
//   HoldTheLineResult htl = ComputeHTLResult(session, current, upstream,
//       current_nocheck, upstream_nocheck, mode, notices, failed, false);
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "torvy/cli/lint/landing/hold_the_line_types.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/lint/context/lint_result.h"
#include "torvy/cli/lint/definition/lint_settings.h"
#include "torvy/cli/lint/context/linter_query.h"
#include "torvy/cli/lint/landing/nocheck.h"

namespace torvy::cli::lint {

class LintContext;
class SessionContext;

// A run's collected results, by query.
using QueryResults = absl::flat_hash_map<LinterQueryResult, LintResult>;

// Per linter definition: its results' paths, and whether all its results
// name exactly the files it looked at.
struct LinterPathIndex {
  absl::flat_hash_map<std::string, absl::flat_hash_set<std::string>>
      paths_by_linter;
  absl::flat_hash_map<std::string, bool> exact_paths_by_linter;
};

// ToHtlResults()
//
// The comparison's key form; of two queries with one identity the first
// met stays. Every query must carry its linter.
HtlResults ToHtlResults(const QueryResults& results);

// IndexResultPaths()
//
// Every result must carry its linter (the "torvy" results come later).
LinterPathIndex IndexResultPaths(const HtlResults& results);

// KeepNoCheckDiagnostic
//
// Whether unused directives of a linter may be reported: not when a notice
// marks the linter or its runtime unsupported, nor when one of its commands
// is outside the run's selection. "torvy" is always kept.
class KeepNoCheckDiagnostic {
 public:
  KeepNoCheckDiagnostic(std::shared_ptr<const LintContext> context,
                        absl::flat_hash_set<std::string> unsupported);

  // Throws GslException "linter != nullptr" for a linter the context lacks.
  bool operator()(const std::string& linter) const;

 private:
  std::shared_ptr<const LintContext> context_;
  absl::flat_hash_set<std::string> unsupported_;
};

// FilterTorvy()
//
// For one side: notes which linters looked at each parsed file, reports
// their directives that suppressed nothing ("ignore-does-nothing"), lets
// directives naming "torvy" silence the file's meta issues, and publishes
// what remains as one "torvy" result per file. Only adds to `results`.
void FilterTorvy(HtlResults& results, NoCheck& nocheck,
                 const std::function<bool(const std::string&)>& keep,
                 absl::flat_hash_map<std::string, absl::flat_hash_set<std::string>>
                     paths_by_linter,
                 absl::flat_hash_map<std::string, bool> exact_paths_by_linter);

// ComputeHTLResult()
//
// The hold-the-line result of a run. The directive step runs unless a task
// failed, `skip_ignore_step` is set or the session uploads its results.
// `excluded_input_paths` are the inputs of a stored upstream (null: none);
// they count only when the session was given one. Throws what the
// comparison throws and the contract failures of the predicate.
HoldTheLineResult ComputeHTLResult(
    const std::shared_ptr<SessionContext>& session,
    const QueryResults& current_results, const QueryResults& upstream_results,
    NoCheck& current_nocheck, NoCheck& upstream_nocheck, HoldTheLineMode mode,
    const std::deque<LandingState::Notice>& notices, bool has_task_failures,
    bool skip_ignore_step,
    const absl::flat_hash_set<std::string>* excluded_input_paths = nullptr);

}  // namespace torvy::cli::lint
