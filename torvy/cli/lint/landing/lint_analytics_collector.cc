#include "torvy/cli/lint/landing/lint_analytics_collector.h"

#include <utility>

namespace torvy::cli::lint {

void LintAnalyticsCollector::Reset() {
  std::lock_guard lock(mutex_);
  issue_counts_.clear();
  disabled_linters_.clear();
  config_ignored_paths_.clear();
  paths_without_linters_.clear();
  lint_actions_.clear();
}

void LintAnalyticsCollector::AddLintAction(LintAction action) {
  std::lock_guard lock(mutex_);
  lint_actions_.push_back(std::move(action));
}

std::vector<LandingState::Ignore> LintAnalyticsCollector::GetIgnores() const {
  std::lock_guard lock(mutex_);
  return ignores_;
}

}  // namespace torvy::cli::lint
