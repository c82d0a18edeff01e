// Test helpers: a CliEdgeService of the test's own on 127.0.0.1 that answers
// from scripts of statuses and records each call's "x-" metadata, and an
// AuthManager fake holding tokens in memory. Header-only; for tests.
#pragma once

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvy/base/auth_manager.h"
#include "torvy/base/feature_flags.h"
#include "torvy/cli/config/proto/v1/user.pb.h"
#include "torvy/services/proto/edge/v1/cli_edge_service.grpc.pb.h"

namespace torvy::cli::clients::testing {

using Metadata = std::multimap<std::string, std::string>;

// Each handler records the call and takes its status from a script. The server runs handlers on
// its own threads, so they lock mutex_. A test that touches the public fields directly holds no
// lock: fill them before the calls and read them after, or use CallCount() while calls are still
// running.
class FakeEdgeService final
    : public services::edge::proto::v1::CliEdgeService::Service {
 public:
  grpc::Status GetUser(
      grpc::ServerContext* context,
      const services::user::proto::v1::GetUserRequest*,
      services::user::proto::v1::GetUserResponse* response) override {
    std::lock_guard lock(mutex_);
    // The call is recorded before its status is chosen, so refused calls count too, and the n-th
    // record matches the n-th status.
    user_calls.push_back(MetadataOf(*context));
    deadlines.push_back(context->deadline());
    *response = user_response;
    return Next(user_script);
  }

  // Answers `device_auth_response`, or the next of `scripts` for it.
  grpc::Status InitiateDeviceAuth(
      grpc::ServerContext* context,
      const services::edge::proto::v1::InitiateDeviceAuthRequest*,
      services::edge::proto::v1::InitiateDeviceAuthResponse* response)
      override {
    std::lock_guard lock(mutex_);
    calls["InitiateDeviceAuth"].push_back(MetadataOf(*context));
    *response = device_auth_response;
    // Indexing an entry that no test has set makes an empty script, which Next() answers with OK.
    return Next(scripts["InitiateDeviceAuth"]);
  }

  // Answers the next of `device_token_answers`, repeating the last one.
  grpc::Status GetDeviceTokens(
      grpc::ServerContext* context,
      const services::edge::proto::v1::GetDeviceTokensRequest* request,
      services::edge::proto::v1::GetDeviceTokensResponse* response) override {
    std::lock_guard lock(mutex_);
    calls["GetDeviceTokens"].push_back(MetadataOf(*context));
    device_codes.push_back(request->device_code());
    if (!device_token_answers.empty()) {
      *response = device_token_answers.front();
      // With answers A and B queued, three polls get A, B and B. With none queued the response
      // keeps its default values.
      if (device_token_answers.size() > 1) device_token_answers.pop_front();
    }
    return Next(scripts["GetDeviceTokens"]);
  }

  // The number of calls of `method` so far, for tests that wait on them.
  size_t CallCount(const std::string& method) {
    std::lock_guard lock(mutex_);
    // Counts only methods recorded in calls. GetUser and Refresh have lists of their own, so
    // asking for them here gives 0.
    return calls[method].size();
  }

  // Offers the same new pair each time, whatever status the script holds; a test recognizes
  // renewed tokens by these values.
  grpc::Status Refresh(
      grpc::ServerContext* context,
      const services::edge::proto::v1::RefreshRequest*,
      services::edge::proto::v1::RefreshResponse* response) override {
    std::lock_guard lock(mutex_);
    refresh_calls.push_back(MetadataOf(*context));
    response->mutable_tokens()->set_access_token("new-access");
    response->mutable_tokens()->set_refresh_token("new-refresh");
    return Next(refresh_script);
  }

  // Answers `known_response`, whatever was asked.
  grpc::Status GetLatestKnownVersion(
      grpc::ServerContext* context,
      const services::release_version::proto::v1::GetLatestKnownVersionRequest*
          request,
      services::release_version::proto::v1::GetLatestKnownVersionResponse*
          response) override {
    std::lock_guard lock(mutex_);
    calls["GetLatestKnownVersion"].push_back(MetadataOf(*context));
    known_requests.push_back(*request);
    *response = known_response;
    return Next(scripts["GetLatestKnownVersion"]);
  }

  grpc::Status GetLatestValidatedVersions(
      grpc::ServerContext* context,
      const services::release_version::proto::v1::
          GetLatestValidatedVersionsRequest* request,
      services::release_version::proto::v1::GetLatestValidatedVersionsResponse*
          response) override {
    std::lock_guard lock(mutex_);
    calls["GetLatestValidatedVersions"].push_back(MetadataOf(*context));
    validated_requests.push_back(*request);
    *response = validated_response;
    return Next(scripts["GetLatestValidatedVersions"]);
  }

  grpc::Status TrackCheckUsageEvent(
      grpc::ServerContext* context,
      const services::edge::proto::v1::TrackCheckUsageEventRequest* request,
      services::edge::proto::v1::TrackCheckUsageEventResponse*) override {
    std::lock_guard lock(mutex_);
    calls["TrackCheckUsageEvent"].push_back(MetadataOf(*context));
    // GetUser and UpdateGitHubPrCheck add to this list as well, in order of arrival, so an index
    // belongs to one method only if a test calls no other of the three.
    deadlines.push_back(context->deadline());
    usage_requests.push_back(*request);
    return Next(scripts["TrackCheckUsageEvent"]);
  }

  // Leaves the response empty and keeps the whole request, so that a test can tell an unset check
  // run id from 0.
  grpc::Status UpdateGitHubPrCheck(
      grpc::ServerContext* context,
      const services::check::proto::v1::UpdateGitHubPrCheckRequest* request,
      services::check::proto::v1::UpdateGitHubPrCheckResponse*) override {
    std::lock_guard lock(mutex_);
    calls["UpdateGitHubPrCheck"].push_back(MetadataOf(*context));
    deadlines.push_back(context->deadline());
    check_updates.push_back(*request);
    return Next(scripts["UpdateGitHubPrCheck"]);
  }

  services::user::proto::v1::GetUserResponse user_response = [] {
    services::user::proto::v1::GetUserResponse response;
    response.mutable_user()->set_email("a@example.com");
    return response;
  }();
  services::edge::proto::v1::InitiateDeviceAuthResponse device_auth_response;
  std::deque<services::edge::proto::v1::GetDeviceTokensResponse>
      device_token_answers;
  std::vector<std::string> device_codes;
  // GetUser and Refresh read these two queues; an entry for either of them in scripts has no
  // effect.
  std::deque<grpc::Status> user_script;
  std::deque<grpc::Status> refresh_script;
  std::vector<Metadata> user_calls;
  std::vector<Metadata> refresh_calls;
  // As the server sees them: the remaining time travels with the call and is counted from its
  // arrival, so a value can differ a little from the client's own deadline.
  std::vector<std::chrono::system_clock::time_point> deadlines;

  // Per method name: the statuses to answer in turn (then OK), and the
  // metadata of each call.
  std::map<std::string, std::deque<grpc::Status>> scripts;
  std::map<std::string, std::vector<Metadata>> calls;

  services::release_version::proto::v1::GetLatestKnownVersionResponse
      known_response;
  std::vector<
      services::release_version::proto::v1::GetLatestKnownVersionRequest>
      known_requests;
  services::release_version::proto::v1::GetLatestValidatedVersionsResponse
      validated_response;
  std::vector<
      services::release_version::proto::v1::GetLatestValidatedVersionsRequest>
      validated_requests;
  std::vector<services::edge::proto::v1::TrackCheckUsageEventRequest>
      usage_requests;
  std::vector<services::check::proto::v1::UpdateGitHubPrCheckRequest>
      check_updates;

 private:
  // Keeps the keys the client code adds and drops what gRPC sends by itself, such as user-agent,
  // so tests can compare the whole map.
  static Metadata MetadataOf(const grpc::ServerContext& context) {
    Metadata out;
    for (const auto& [key, value] : context.client_metadata()) {
      // The views point into memory of the call and need not end in a zero byte, so the length is
      // passed and the text copied; the record outlives the call.
      const std::string name(key.data(), key.size());
      if (name.starts_with("x-")) {
        out.emplace(name, std::string(value.data(), value.size()));
      }
    }
    return out;
  }
  // Takes the front status off the script. Call it with mutex_ held, since it changes the queue.
  static grpc::Status Next(std::deque<grpc::Status>& script) {
    if (script.empty()) return grpc::Status::OK;
    grpc::Status status = script.front();
    script.pop_front();
    return status;
  }
  std::mutex mutex_;
};

// Keeps the configuration in memory, starting with an old pair of tokens. config_ is the live
// state and saved is the copy made by a save, so a test can tell an update from a save.
class FakeAuth : public base::AuthManager {
 public:
  FakeAuth() {
    auto* tokens = config_.mutable_torvy_user()->mutable_tokens();
    tokens->set_access_token("old-access");
    tokens->set_refresh_token("old-refresh");
  }
  std::string GetApiAddress() override { return address; }
  std::optional<std::string> GetDefaultPluginsRef() override {
    return plugins_ref;
  }
  std::shared_ptr<const UserConfig> GetUserConfig() override {
    // A copy, so a snapshot does not change with a later update; the client has to ask again to
    // see renewed tokens.
    return std::make_shared<UserConfig>(config_);
  }
  void UpdateUserConfig(
      const std::function<void(UserConfig&)>& update) override {
    // Runs the update before returning, so it may refer to locals of the caller, as the token
    // renewal does.
    update(config_);
  }
  void SaveUserConfig() override { saved = config_; }
  bool MaySendUserTokens() override { return trusted; }
  bool IsTelemetryEnabled() override { return telemetry; }

  std::string address;
  bool trusted = true;
  bool telemetry = false;
  std::optional<std::string> plugins_ref;
  std::optional<UserConfig> saved;

 private:
  UserConfig config_;
};

// The fake service listening on a free loopback port for the object's life.
class FakeEdgeServer {
 public:
  // The port is known only after BuildAndStart(). A failed start leaves server_ null, so check
  // started() before using address().
  FakeEdgeServer() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port_);
    builder.RegisterService(&service);
    server_ = builder.BuildAndStart();
  }
  ~FakeEdgeServer() {
    // Waits for running handlers to end while service still exists.
    if (server_ != nullptr) server_->Shutdown();
  }

  bool started() const { return server_ != nullptr; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Must stay declared before server_, so that the server, which points to it, is destroyed first.
  FakeEdgeService service;

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// Sets the fake up for a device login: the device code "device-1" is shown
// at `verification_uri`, and the logged-in user is user-1, Ada Lovelace.
inline void ServeDeviceLogin(FakeEdgeService& service,
                             const std::string& verification_uri) {
  // Call this before the client starts, since the fields are written without the lock. It queues
  // no poll answers: those go into device_token_answers separately.
  service.device_auth_response.set_device_code("device-1");
  service.device_auth_response.set_verification_uri(verification_uri);
  service.device_auth_response.set_expires_in(60);
  auto* user = service.user_response.mutable_user();
  user->mutable_id()->set_value("user-1");
  user->set_email("ada@example.com");
  user->set_full_name("Ada Lovelace");
}

// A poll's answer with `status`; a success carries the tokens "access-1"
// and "refresh-1".
inline services::edge::proto::v1::GetDeviceTokensResponse DeviceTokensAnswer(
    services::edge::proto::v1::GetDeviceTokensResponse::AuthenticationStatus
        status) {
  services::edge::proto::v1::GetDeviceTokensResponse answer;
  answer.set_status(status);
  // Other statuses leave the tokens unset.
  if (status == services::edge::proto::v1::GetDeviceTokensResponse::
                    AUTHENTICATION_STATUS_SUCCESS) {
    answer.mutable_tokens()->set_access_token("access-1");
    answer.mutable_tokens()->set_refresh_token("refresh-1");
  }
  return answer;
}

// The answer of a backend whose token was refused.
inline const grpc::Status kUnauthenticated(grpc::StatusCode::UNAUTHENTICATED,
                                           "no");

// Feature flags that answer `value` and record every question.
class FakeFlags : public base::FeatureFlags {
 public:
  // The fallback is recorded but never returned, so a test sees which default the code asked with
  // although value decides the answer. The key is copied, since its view may not outlive the call.
  bool BoolVariation(std::string_view key, bool fallback) override {
    asked.emplace_back(key, fallback);
    return value;
  }
  bool value = true;
  std::vector<std::pair<std::string, bool>> asked;
};

}  // namespace torvy::cli::clients::testing
