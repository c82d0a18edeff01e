// The landing state of a session: the last run's hold-the-line state
// completed with what the session gathered since (fixes, discards, task
// failures, notices). Read on demand, so it sees every later change.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <deque>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/context/commit_info.h"
#include "torvy/cli/lint/landing/hold_the_line_types.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/lint/landing/lint_analytics_collector.h"
#include "torvy/cli/lint/landing/task_failure.h"

namespace torvy::cli::lint {

// What BuildLandingState() reads; every reference outlives the call.
struct LandingStateInputs {
  const HoldTheLineResult& htl_result;
  const LintAnalyticsCollector& analytics;
  // Whether the state carries the actions (the check statistics count
  // them either way).
  bool lint_actions = true;
  // Whether the state carries the issues and unformatted files; without,
  // LandingIssues() and the result's unformatted files give them.
  bool issues = true;
  // The changes since the upstream; null without one.
  const FileChanges* upstream_changes = nullptr;
  const std::vector<LandingState::Discard>& discards;
  const std::vector<TaskFailureReport>& task_failures;
  const std::deque<LandingState::Notice>& notices;
  // Notices the caller worked out on its own (git-ignored inputs).
  const std::vector<LandingState::Notice>& extra_notices;
  // Where failure reports' relative paths start.
  const base::AbsolutePath& root;
  // Every path a run of the session queued: an existing issue elsewhere is
  // not the change's business.
  const absl::flat_hash_set<base::RelativePath>& queued_paths;
};

// BuildLandingState()
//
// The landing state of `inputs`, its issues sorted.
LandingState BuildLandingState(const LandingStateInputs& inputs);

// LandingIssues()
//
// The issues BuildLandingState() gives `inputs`, in its order, as pointers
// into the result's.
std::vector<const LandingState::FileIssue*> LandingIssues(
    const LandingStateInputs& inputs);

}  // namespace torvy::cli::lint
