/*
 * Gathers the records of a lint run under one mutex and copies or moves them between collectors.
 * The lint actions are in one of two places, the collector's own vector or a list shared with its
 * copies. ShareLintActions moves them to the shared list, and OwnLintActions brings them back
 * before a change. These two and LintActions expect the lock to be held already; the other methods
 * take it themselves.
 */
#include "torvy/cli/lint/landing/lint_analytics_collector.h"

#include <memory>
#include <mutex>
#include <utility>

namespace torvy::cli::lint {

void LintAnalyticsCollector::Reset() {
  std::lock_guard lock(mutex_);
  issue_counts_.clear();
  disabled_linters_.clear();
  config_ignored_paths_.clear();
  paths_without_linters_.clear();
  lint_actions_.clear();
  shared_actions_.reset();
}

void LintAnalyticsCollector::AddLintAction(LintAction action) {
  std::lock_guard lock(mutex_);
  // Going through OwnLintActions matters: while a shared list is set, LintActions would not show
  // an action appended to the vector directly.
  OwnLintActions().push_back(std::move(action));
}

const std::vector<LintAction>& LintAnalyticsCollector::LintActions() const {
  return shared_actions_ != nullptr ? *shared_actions_ : lint_actions_;
}

std::vector<LintAction>& LintAnalyticsCollector::OwnLintActions() {
  if (shared_actions_ != nullptr) {
    // Copies are made under the lock the caller holds: a list no other
    // collector shares stays unshared until it returns.
    if (shared_actions_.use_count() == 1) {
      lint_actions_ = std::move(
          *std::const_pointer_cast<std::vector<LintAction>>(shared_actions_));
    } else {
      lint_actions_ = *shared_actions_;
    }
    // LintActions prefers the shared list, so keeping it would hide later changes.
    shared_actions_.reset();
  }
  return lint_actions_;
}

void LintAnalyticsCollector::ShareLintActions() {
  // Sharing again would replace the run's actions with the empty vector left by the first call.
  if (shared_actions_ != nullptr) return;
  // Not made const: OwnLintActions moves the list out once no other
  // collector shares it.
  shared_actions_ =
      std::make_shared<std::vector<LintAction>>(std::move(lint_actions_));
  lint_actions_.clear();
}

std::vector<LandingState::Ignore> LintAnalyticsCollector::GetIgnores() const {
  std::lock_guard lock(mutex_);
  return ignores_;
}

void LintAnalyticsCollector::CopyRunFrom(const LintAnalyticsCollector& other) {
  // Locks both mutexes without deadlock, even if another thread copies the opposite way. The two
  // collectors must be distinct.
  std::scoped_lock lock(mutex_, other.mutex_);
  issue_counts_ = other.issue_counts_;
  disabled_linters_ = other.disabled_linters_;
  config_ignored_paths_ = other.config_ignored_paths_;
  paths_without_linters_ = other.paths_without_linters_;
  lint_actions_ = other.lint_actions_;
  // Raises the use count, so OwnLintActions on either side copies the list instead of emptying it.
  shared_actions_ = other.shared_actions_;
  ignores_ = other.ignores_;
}

void LintAnalyticsCollector::TakeRunFrom(LintAnalyticsCollector& other) {
  std::scoped_lock lock(mutex_, other.mutex_);
  issue_counts_ = std::move(other.issue_counts_);
  other.issue_counts_.clear();
  disabled_linters_ = std::move(other.disabled_linters_);
  config_ignored_paths_ = std::move(other.config_ignored_paths_);
  paths_without_linters_ = std::move(other.paths_without_linters_);
  lint_actions_ = std::move(other.lint_actions_);
  shared_actions_ = std::move(other.shared_actions_);
  ignores_ = std::move(other.ignores_);
  other.disabled_linters_.clear();
  other.config_ignored_paths_.clear();
  other.paths_without_linters_.clear();
  other.lint_actions_.clear();
  other.shared_actions_.reset();
  other.ignores_.clear();
}

}  // namespace torvy::cli::lint
