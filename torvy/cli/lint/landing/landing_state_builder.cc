/*
 * Builds the landing state a session reports from the last run's hold-the-line result and what was
 * collected since. BuildLandingState() copies the result, replaces what the analytics collector or
 * the upstream changes supply, appends discards, failures and notices, then filters and sorts the
 * issues. LandingIssues() applies the same filter and order to pointers instead of copies, so the
 * two must change together. The collector's actions and counters are read under its mutex.
 */
#include "torvy/cli/lint/landing/landing_state_builder.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

#include "fmt/format.h"
#include "torvy/base/files/path_utils.h"

namespace torvy::cli::lint {
namespace {

// An existing issue elsewhere than the session's paths is not the change's
// business.
bool Reported(const LandingStateInputs& inputs,
              const LandingState::FileIssue& issue) {
  return issue.issue_class != IssueClass::kExisting ||
         inputs.queued_paths.contains(issue.file);
}

}  // namespace

LandingState BuildLandingState(const LandingStateInputs& inputs) {
  const LintAnalyticsCollector& analytics = inputs.analytics;
  const LandingState& from = inputs.htl_result.landing_state;
  LandingState state;
  // A field added to LandingState needs a line in the else branch as well, or it keeps its default
  // whenever `issues` is off.
  if (inputs.issues) {
    state = from;
  } else {
    // Everything but the findings, which are most of it.
    state.task_failures = from.task_failures;
    state.notices = from.notices;
    state.compare_to_upstream = from.compare_to_upstream;
    state.lint_actions = from.lint_actions;
    state.ignores = from.ignores;
    state.discards = from.discards;
    state.change_stats = from.change_stats;
    state.check_stats = from.check_stats;
    state.show_new_user_hint = from.show_new_user_hint;
    state.check_skipped = from.check_skipped;
    state.bad_config = from.bad_config;
  }
  if (inputs.lint_actions) {
    std::lock_guard lock(analytics.mutex_);
    state.lint_actions = analytics.LintActions();
  }
  state.ignores = analytics.GetIgnores();
  // Without an upstream the hint and the change counts copied from the result stay.
  if (inputs.upstream_changes != nullptr) {
    const FileChanges& changes = *inputs.upstream_changes;
    state.show_new_user_hint = changes.added.contains(
        base::RelativePath(".torvy") / base::RelativePath("torvy.yaml"));
    // Torvy's own settings are not the user's change.
    const auto count_users = [](const auto& paths) {
      return static_cast<uint64_t>(std::count_if(
          paths.begin(), paths.end(), [](const base::RelativePath& path) {
            const std::string& text = path.string();
            return !(text == ".torvy" || text.starts_with(".torvy/"));
          }));
    };
    state.change_stats = {.modified = count_users(changes.modified),
                          .added = count_users(changes.added),
                          .deleted = count_users(changes.deleted)};
  }
  {
    // Counted from the collector, not from `state.lint_actions`, so the number does not depend on
    // the `lint_actions` switch; one lock covers the count and both counters, so they belong to
    // the same moment.
    std::lock_guard lock(analytics.mutex_);
    // The same count as the summary line's.
    state.check_stats = {
        .file_count = CountCheckedFiles(analytics.LintActions()),
        .autofixed_linter_issue_count = analytics.autofixed_linter_issues_,
        .autofixed_formatter_issue_count =
            analytics.autofixed_formatter_issues_};
  }
  state.discards.insert(state.discards.end(), inputs.discards.begin(),
                        inputs.discards.end());
  for (const TaskFailureReport& failure : inputs.task_failures) {
    // Relative report paths are resolved against the root here, because the state does not record
    // where they start.
    state.task_failures.push_back(LandingState::TaskFailure{
        .name = failure.name,
        .message = failure.message,
        .detail_path =
            base::ResolvePath(inputs.root.path(), failure.detail_path).first});
    for (const std::string& suggestion : failure.suggestions) {
      state.notices.insert(LandingState::Notice{
          .name = failure.name,
          .message = fmt::format("[suggestion] {}", suggestion),
          .unsupported = false});
    }
  }
  state.notices.insert(inputs.notices.begin(), inputs.notices.end());
  state.notices.insert(inputs.extra_notices.begin(),
                       inputs.extra_notices.end());
  // After the failures, which it looks for, and after the notices, because one already named
  // `failures` stops it from adding a second.
  state.AddFailuresNotice();
  std::erase_if(state.issues, [&inputs](const LandingState::FileIssue& issue) {
    return !Reported(inputs, issue);
  });
  state.SortIssues();
  return state;
}

// The pointers stay valid as long as the result's issue vector is neither changed nor destroyed.
std::vector<const LandingState::FileIssue*> LandingIssues(
    const LandingStateInputs& inputs) {
  const std::vector<LandingState::FileIssue>& issues =
      inputs.htl_result.landing_state.issues;
  std::vector<const LandingState::FileIssue*> out;
  out.reserve(issues.size());
  for (const LandingState::FileIssue& issue : issues) {
    if (Reported(inputs, issue)) out.push_back(&issue);
  }
  const auto before = [](const LandingState::FileIssue* a,
                         const LandingState::FileIssue* b) {
    return LandingState::IssueBefore(*a, *b);
  };
  // Stable, as SortIssues() is.
  if (!std::is_sorted(out.begin(), out.end(), before)) {
    std::stable_sort(out.begin(), out.end(), before);
  }
  return out;
}

}  // namespace torvy::cli::lint
