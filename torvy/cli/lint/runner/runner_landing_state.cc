// The runner's side of the landing state: what only the runner knows
// (git-ignored inputs, the repository context) handed to BuildLandingState.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/cli/config/single_player.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/landing/config_error_issue.h"
#include "torvy/cli/lint/landing/landing_state_builder.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/log.h"
#include "torvy/cli/source_control/source_control.h"

namespace torvy::cli::lint {

namespace {

// Configuration files that git ignores differ between this clone and CI.
std::vector<LandingState::Notice> GitIgnoredNotices(
    const absl::flat_hash_map<const Linter*, absl::flat_hash_set<std::string>>&
        execution_files,
    source_control::SourceControl* source_control,
    const base::AbsolutePath& root) {
  std::vector<LandingState::Notice> notices;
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
    notices.push_back(LandingState::Notice{
        .name = fmt::format("Git-ignored files for {}", name),
        .message = fmt::format(
            "The following files that affect {}'s execution are git-ignored: "
            "{}. This may cause discrepancies in local and remote execution.",
            name, fmt::join(ignored, ", ")),
        .unsupported = false});
  }
  return notices;
}

}  // namespace

void Runner::ForEachLintAction(
    const std::function<void(const LintAction&)>& visit) const {
  std::lock_guard lock(analytics_.mutex_);
  for (const LintAction& action : analytics_.LintActions()) visit(action);
}

LandingState Runner::ComputeLandingState(bool lint_actions) const {
  return ComputeLandingState(lint_actions, nullptr);
}

LandingState Runner::ComputeLandingState(
    bool lint_actions, proto::v1::LandingState& issues) const {
  return ComputeLandingState(lint_actions, &issues);
}

LandingState Runner::ComputeLandingState(
    bool lint_actions, proto::v1::LandingState* issues) const {
  const auto compute = [&] {
    const SessionContext& session = *session_context_;
    context::AppContext& app = session.GetLintContext()->app();
    // Loads or refreshes the repository context; throws when it is not set
    // up.
    app.GetTorvyConfigPb();
    if (htl_result_ == nullptr) {
      CLI_LOG(warn,
              "Returning empty landing state since none has been "
              "computed yet");
      return LandingState();
    }
    const std::shared_ptr<source_control::SourceControl> source_control =
        app.TryGetSourceControl();
    const std::vector<LandingState::Notice> git_ignored =
        GitIgnoredNotices(execution_files_, source_control.get(), root_);
    const LandingStateInputs inputs{
        .htl_result = *htl_result_,
        .analytics = analytics_,
        .lint_actions = lint_actions,
        .issues = issues == nullptr,
        .upstream_changes = session.upstream_info_.has_value()
                                ? &session.upstream_info_->files
                                : nullptr,
        .discards = discards_,
        .task_failures = task_failures_,
        .notices = notices_,
        .extra_notices = git_ignored,
        .root = root_,
        .queued_paths = queued_paths_};
    LandingState state = BuildLandingState(inputs);
    // Last: nothing after it throws, so a second try adds nothing twice.
    if (issues != nullptr) {
      for (const LandingState::FileIssue* issue : LandingIssues(inputs)) {
        ToProto(*issue, issues->add_issues());
      }
      for (const LandingState::FileIssue& issue :
           htl_result_->landing_state.unformatted_files) {
        ToProto(issue, issues->add_unformatted_files());
      }
    }
    return state;
  };
  // A configuration that stopped parsing while the session ran (an edit
  // saved half-way is read again once) is what the state reports: its
  // errors, as issues at the places its reader names.
  try {
    return compute();
  } catch (const base::YamlParseException&) {
    try {
      return compute();
    } catch (const base::YamlParseException& again) {
      LandingState state;
      for (const base::YamlError& error : again.errors()) {
        state.issues.push_back(MakeConfigErrorIssue(error));
      }
      return state;
    }
  }
}

}  // namespace torvy::cli::lint
