// End's usage event: built under the session lock; its flag read and the
// call run in the background so that End waits for neither service.
#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <tuple>

#include "torvy/base/feature_flags.h"
#include "torvy/base/strings/strings.h"
#include "torvy/base/version/release.h"
#include "torvy/base/version/version.h"
#include "torvy/cli/clients/check_usage.h"
#include "torvy/cli/config/proto/v1/user.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/lint/service/service_impl.h"
#include "torvy/cli/source_control/source_control.h"
#include "torvy/repo/proto/v1/repo.pb.h"
#include "torvy/services/proto/edge/v1/common.pb.h"

namespace torvy::cli::lint::internal {
namespace {

constexpr std::string_view kClientNames[] = {"unspecified", "cli", "ci",
                                             "monitor", "lsp"};

std::string ClientName(SessionType type) {
  const auto index = static_cast<size_t>(type);
  return index < std::size(kClientNames) ? std::string(kClientNames[index])
                                         : std::string();
}

}  // namespace

services::edge::proto::v1::TrackCheckUsageEventRequest BuildCheckUsageEvent(
    const source_control::RepoConfig& repo, const LandingState& state,
    SessionType session_type, const std::string& user_email) {
  services::edge::proto::v1::TrackCheckUsageEventRequest request;
  request.mutable_repo()->set_host(repo.host);
  request.mutable_repo()->set_owner(repo.owner);
  request.mutable_repo()->set_name(repo.name);
  auto& event = *request.mutable_event();
  event.mutable_check_usage_id()->set_value(
      boost::uuids::to_string(boost::uuids::random_generator()()));
  event.mutable_check_completed_at()->set_seconds(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  event.set_user_email(user_email);
  event.set_client(ClientName(session_type));
  event.set_cli_version(base::CliVersion().ToString());
  event.set_file_count(state.check_stats.file_count);
  event.set_lint_action_count(state.lint_actions.size());
  int64_t hits = 0;
  int64_t saved_us = 0;
  for (const LintAction& action : state.lint_actions) {
    if (action.cache_hit != CacheHit::kLocal) continue;
    ++hits;
    saved_us += action.action_duration;
  }
  event.set_cache_hit_count(hits);
  event.set_cache_saved_ms(saved_us / 1000);
  event.set_linter_issue_count(state.issues.size());
  event.set_formatter_issue_count(state.unformatted_files.size());
  event.set_autofixed_linter_issue_count(
      state.check_stats.autofixed_linter_issue_count);
  event.set_autofixed_formatter_issue_count(
      state.check_stats.autofixed_formatter_issue_count);
  return request;
}

grpc::Status LintServiceImpl::TrackCheckUsage(Logger& logger,
                                              RunnerHandle& handle) {
  std::shared_ptr<source_control::SourceControl> source_control =
      app_context_.TryGetSourceControl();
  if (source_control == nullptr) return grpc::Status::OK;
  const source_control::RepoConfig repo = source_control->GetRepoConfig();
  Runner& runner = handle.runner();
  repo::proto::v1::Repo wire;
  wire.set_host(repo.host);
  wire.set_owner(repo.owner);
  wire.set_name(repo.name);
  base::FeatureFlags* const flags = runner.feature_flags();
  // Without a finished run there is nothing to report, and without a flag
  // client nothing needs reading: both are decided here.
  if (runner.htl_result() == nullptr) return grpc::Status::OK;
  if (flags == nullptr) {
    std::ignore = clients::ShouldTrackCheckUsage(wire, flags, true);
    return grpc::Status::OK;
  }
  if (wire.host().empty() || wire.owner().empty() || wire.name().empty()) {
    return grpc::Status::OK;
  }
  if (app_context_.telemetry == nullptr) {
    throw std::runtime_error("Telemetry metadata was not initialized");
  }
  std::string email;
  if (auto user = app_context_.TryGetUserConfig()) {
    email = user->torvy_user().email();
  }
  // The event needs the runner, so it is built under the session lock. The
  // flag is read on the upload pool: its first read in a process may wait up
  // to a second for a flag service that does not answer.
  auto request = BuildCheckUsageEvent(
      repo, runner.ComputeLandingState(),
      handle.session->session_context->options_.session_type, email);
  logger.Log(spdlog::level::debug, "Queueing the check usage event");
  boost::asio::post(upload_pool_, [this, flags, wire = std::move(wire),
                                   request = std::move(request)] {
    if (!clients::ShouldTrackCheckUsage(wire, flags, true)) return;
    spdlog::debug("Posting the check usage event");
    // The client makes its channel on first use, which is not thread-safe.
    std::lock_guard lock(edge_mutex_);
    clients::SendCheckUsageEvent(edge_client_, request);
  });
  return grpc::Status::OK;
}

}  // namespace torvy::cli::lint::internal
