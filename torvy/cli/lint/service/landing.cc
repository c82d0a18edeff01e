// Reports on a finished session: GetLandingState, GetLintAnalytics and
// UploadResults (the check-run upload).
#include <absl/container/flat_hash_map.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/lint/service/service_impl.h"
#include "torvy/cli/lint/upload/try_upload.h"

namespace torvy::cli::lint::internal {
namespace {

// The new-user hint is shown once per daemon process, across sessions.
std::atomic<bool> new_user_hint_shown = false;

// And once per repository: a set-up left uncommitted reads as just enabled
// to every daemon that starts, and must not say so after each restart. The
// marker's exclusive creation decides between processes; a cache that
// cannot take it leaves the hint to the process flag.
bool NewUserHintFirstInRepository(const context::AppContext& app) {
  if (app.paths == nullptr) return true;
  const std::filesystem::path marker =
      app.paths->repo_cache_dir / "new_user_hint_shown";
  const int fd =
      ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno != EEXIST;
  ::close(fd);
  return true;
}

}  // namespace

grpc::Status LintServiceImpl::GetLandingState(
    grpc::ServerContext* context, const pb::GetLandingStateRequest* request,
    pb::GetLandingStateResponse* response) {
  return HandleSessionRpc(
      context, request->session_id(), [&](Logger&, RunnerHandle& handle) {
        // An action per run: converted straight from the runner's record,
        // not copied into the state first.
        pb::LandingState& out = *response->mutable_state();
        // The findings go straight into the message, not through a copy.
        LandingState state =
            handle.runner().ComputeLandingState(/*lint_actions=*/false, out);
        const bool first_in_process = !new_user_hint_shown.exchange(true);
        state.show_new_user_hint = state.show_new_user_hint &&
                                   first_in_process &&
                                   NewUserHintFirstInRepository(app_context_);
        ToProto(state, &out);
        handle.runner().ForEachLintAction([&out](const LintAction& action) {
          LintActionToProto(action, *out.add_lint_actions());
        });
        return grpc::Status::OK;
      });
}

pb::LintAnalytics BuildLintAnalytics(const LintAnalyticsCollector& report) {
  using Table = absl::flat_hash_map<std::string,
                                    absl::flat_hash_map<std::string, uint32_t>>;
  Table enabled;
  Table disabled;
  pb::LintAnalytics out;
  std::lock_guard lock(report.mutex_);
  for (const auto& record : report.issue_counts_) {
    enabled[record->group_name][record->linter_name] += record->issue_count;
  }
  for (const auto& [group, linter] : report.disabled_linters_) {
    ++disabled[group][linter];
  }
  for (const auto& [group, linters] : enabled) {
    pb::EnabledLintersAnalytic* entry = out.add_linter_analytics();
    entry->set_group_name(group);
    for (const auto& [linter, count] : linters) {
      pb::LinterAnalytic* analytic = entry->add_lint_analytics();
      analytic->set_linter_name(linter);
      analytic->set_issue_count(count);
    }
  }
  for (const auto& [group, linters] : disabled) {
    pb::DisabledLintersAnalytic* entry = out.add_disabled_linter_analytics();
    entry->set_group_name(group);
    for (const auto& [linter, count] : linters) {
      pb::DisabledLinterAnalytic* analytic = entry->add_lint_analytics();
      analytic->set_linter_name(linter);
      analytic->set_file_count(count);
    }
  }
  for (const auto& [reason, paths] :
       {std::pair{pb::FILENAME_IGNORED, &report.config_ignored_paths_},
        std::pair{pb::NO_LINTERS, &report.paths_without_linters_}}) {
    if (paths->empty()) continue;
    pb::NotLintedAnalytic* entry = out.add_not_linted();
    entry->set_reason(reason);
    for (const std::string& path : *paths) entry->add_paths(path);
  }
  return out;
}

grpc::Status LintServiceImpl::GetLintAnalytics(
    grpc::ServerContext* context, const pb::GetLintAnalyticsRequest* request,
    pb::GetLintAnalyticsResponse* response) {
  return HandleSessionRpc(context, request->session_id(),
                          [&](Logger&, RunnerHandle& handle) {
                            *response->mutable_value() =
                                BuildLintAnalytics(handle.runner().analytics());
                            return grpc::Status::OK;
                          });
}

grpc::Status LintServiceImpl::UploadResults(
    grpc::ServerContext* context, const pb::UploadResultsRequest* request,
    pb::UploadResultsResponse* response) {
  return HandleSessionRpc(
      context, request->session_id(), [&](Logger&, RunnerHandle& handle) {
        response->set_success_message(TryUploadLintResults(handle.runner()));
        return grpc::Status::OK;
      });
}

}  // namespace torvy::cli::lint::internal
