// The landing state of a session on demand: the last run's hold-the-line
// state completed with what the runner collected since.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "torvy/base/files/path_utils.h"
#include "torvy/cli/config/single_player.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/log.h"
#include "torvy/cli/source_control/source_control.h"

namespace torvy::cli::lint {

namespace {

// Configuration files that git ignores differ between this clone and CI.
void AddGitIgnoredNotices(
    const absl::flat_hash_map<const Linter*, absl::flat_hash_set<std::string>>&
        execution_files,
    source_control::SourceControl* source_control,
    const base::AbsolutePath& root, LandingState& state) {
  // Linters share most of their configuration files: git is asked once a
  // file.
  absl::flat_hash_map<std::string, bool> is_ignored;
  for (const auto& [linter, files] : execution_files) {
    std::vector<std::string> ignored;
    if (source_control != nullptr) {
      for (const std::string& file : files) {
        auto [it, inserted] = is_ignored.try_emplace(file, false);
        if (inserted) {
          it->second = source_control->IsIgnored(base::RelativePath(file));
        }
        if (it->second) {
          CLI_LOG(info, "Git-ignored path: {}", file);
          ignored.push_back(file);
        }
      }
    }
    if (ignored.empty()) continue;
    // A single player hides .torvy from git on purpose.
    if (config::TryRemoveDotTorvyFromGitExclude(root.path(), true) == 0) {
      continue;
    }
    std::sort(ignored.begin(), ignored.end());
    const std::string& name = linter->name();
    state.notices.insert(LandingState::Notice{
        .name = fmt::format("Git-ignored files for {}", name),
        .message = fmt::format(
            "The following files that affect {}'s execution are git-ignored: "
            "{}. This may cause discrepancies in local and remote execution.",
            name, fmt::join(ignored, ", ")),
        .unsupported = false});
  }
}

}  // namespace

void Runner::ForEachLintAction(
    const std::function<void(const LintAction&)>& visit) const {
  std::lock_guard lock(analytics_.mutex_);
  for (const LintAction& action : analytics_.lint_actions_) visit(action);
}

LandingState Runner::ComputeLandingState(bool lint_actions) const {
  const SessionContext& session = *session_context_;
  context::AppContext& app = session.GetLintContext()->app();
  // Loads or refreshes the repository context; throws when it is not set up.
  app.GetTorvyConfigPb();
  if (htl_result_ == nullptr) {
    CLI_LOG(warn, "Returning empty landing state since none has been computed "
                  "yet");
    return LandingState();
  }
  LandingState state = htl_result_->landing_state;
  if (lint_actions) {
    std::lock_guard lock(analytics_.mutex_);
    state.lint_actions = analytics_.lint_actions_;
  }
  state.ignores = analytics_.GetIgnores();
  if (session.upstream_info_.has_value()) {
    const FileChanges& changes = session.upstream_info_->files;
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
    std::lock_guard lock(analytics_.mutex_);
    // The same count as the summary line's.
    state.check_stats = {
        .file_count = CountCheckedFiles(analytics_.lint_actions_),
        .autofixed_linter_issue_count = analytics_.autofixed_linter_issues_,
        .autofixed_formatter_issue_count =
            analytics_.autofixed_formatter_issues_};
  }
  state.discards.insert(state.discards.end(), discards_.begin(),
                        discards_.end());
  for (const TaskFailureReport& failure : task_failures_) {
    state.task_failures.push_back(LandingState::TaskFailure{
        .name = failure.name,
        .message = failure.message,
        .detail_path =
            base::ResolvePath(root_.path(), failure.detail_path).first});
    for (const std::string& suggestion : failure.suggestions) {
      state.notices.insert(LandingState::Notice{
          .name = failure.name,
          .message = fmt::format("[suggestion] {}", suggestion),
          .unsupported = false});
    }
  }
  state.notices.insert(notices_.begin(), notices_.end());
  const std::shared_ptr<source_control::SourceControl> source_control =
      app.TryGetSourceControl();
  AddGitIgnoredNotices(execution_files_, source_control.get(), root_, state);
  state.AddFailuresNotice();
  std::erase_if(state.issues, [this](const LandingState::FileIssue& issue) {
    return issue.issue_class == IssueClass::kExisting &&
           !queued_paths_.contains(issue.file);
  });
  state.SortIssues();
  return state;
}

}  // namespace torvy::cli::lint
