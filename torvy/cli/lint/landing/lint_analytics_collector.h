// What a lint run records for its analytics and its landing state besides
// the results: the linter invocations, the files that were not linted and
// why, per-result issue counts and the check counters. Worker threads add to
// it while results arrive, so every field is guarded by `mutex_`.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "torvy/cli/lint/definition/lint_action.h"
#include "torvy/cli/lint/landing/landing_state.h"

namespace torvy::cli::lint {

// The findings one collected result brought, for the lint analytics.
struct LinterIssueCount {
  std::string group_name;
  std::string linter_name;
  uint32_t issue_count = 0;
};

class LintAnalyticsCollector {
 public:
  // Reset()
  //
  // Empties the issue counts, the disabled-linter pairs, both path lists and
  // the lint actions; the ignores and the check counters stay.
  void Reset();

  // AddLintAction()
  //
  // Appends `action` to `lint_actions_`.
  void AddLintAction(LintAction action);

  // GetIgnores()
  //
  // A copy of `ignores_`.
  std::vector<LandingState::Ignore> GetIgnores() const;

  // CopyRunFrom()
  //
  // Takes a copy of what `other` gathered in a run (what Reset() empties,
  // and the ignores) in place of its own; the check counters stay. The
  // issue counts, and lint actions `other` shares, are shared, not copied.
  void CopyRunFrom(const LintAnalyticsCollector& other);

  // TakeRunFrom()
  //
  // As CopyRunFrom, moving the records out of `other`, which is left
  // empty of them.
  void TakeRunFrom(LintAnalyticsCollector& other);

  // LintActions()
  //
  // The run's lint actions: its own, or the shared ones. The caller holds
  // `mutex_`.
  const std::vector<LintAction>& LintActions() const;

  // OwnLintActions()
  //
  // The run's lint actions for the caller to change or move away, copied
  // first when another collector shares them. The caller holds `mutex_`.
  std::vector<LintAction>& OwnLintActions();

  // ShareLintActions()
  //
  // Hands the run's lint actions to a list that copies of this collector
  // share rather than copy: a finished run's thousands of actions are read,
  // never changed. The caller holds `mutex_`.
  void ShareLintActions();

  // Guards every field below.
  mutable std::mutex mutex_;
  // Owned records, so a reader may keep a pointer while more are appended.
  // Shared with the copies of a finished run (CopyRunFrom): only the run
  // that made a record sets its count.
  std::deque<std::shared_ptr<LinterIssueCount>> issue_counts_;
  // (file group name, linter name) of applicable but disabled linters.
  std::vector<std::pair<std::string, std::string>> disabled_linters_;
  // Paths the configuration ignores, and paths no linter applies to.
  std::vector<std::string> config_ignored_paths_;
  std::vector<std::string> paths_without_linters_;
  // Empty while `shared_actions_` holds the run's actions: read them
  // through LintActions().
  std::vector<LintAction> lint_actions_;
  std::shared_ptr<const std::vector<LintAction>> shared_actions_;
  // Files a linter did not look at, and why; kept across runs.
  std::vector<LandingState::Ignore> ignores_;
  // The check statistics; kept across runs.
  uint64_t files_checked_ = 0;
  uint64_t autofixed_linter_issues_ = 0;
  uint64_t autofixed_formatter_issues_ = 0;
};

}  // namespace torvy::cli::lint
