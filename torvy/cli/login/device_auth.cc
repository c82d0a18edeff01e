#include "torvy/cli/login/device_auth.h"

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "torvy/base/grpc/channel.h"
#include "torvy/cli/clients/edge_client.h"
#include "torvy/cli/config/proto/v1/user.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/segment/service.h"
#include "torvy/cli/telemetry/telemetry.h"

namespace torvy::cli::login {
namespace {

namespace edge = services::edge::proto::v1;
using Clock = std::chrono::steady_clock;
using Stub = clients::EdgeClient::StubInterface;

constexpr std::chrono::seconds kPollInterval{1};

void StoreTokens(config::proto::v1::UserConfig& config,
                 const std::string& access_token,
                 const std::string& refresh_token) {
  auto* tokens = config.mutable_torvy_user()->mutable_tokens();
  tokens->set_access_token(access_token);
  tokens->set_refresh_token(refresh_token);
}

}  // namespace

struct DeviceAuthorization::Impl {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<Stub> stub;
  edge::InitiateDeviceAuthResponse started;
  Clock::time_point expiry;
};

DeviceAuthorization::DeviceAuthorization(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}
DeviceAuthorization::~DeviceAuthorization() = default;
DeviceAuthorization::DeviceAuthorization(DeviceAuthorization&&) noexcept =
    default;

std::optional<DeviceAuthorization> DeviceAuthorization::Start(
    context::AppContext& context) {
  auto impl = std::make_unique<Impl>();
  const std::string target =
      clients::GrpcTargetOfApiAddress(context.GetApiAddress());
  // Not waiting for the connection: a backend that cannot be reached fails
  // the first call at once instead of after the channel's time-out.
  impl->channel = base::CreateGrpcChannel(target, {},
                                          /*wait_for_connection=*/false);
  impl->stub = edge::CliEdgeService::NewStub(impl->channel);
  grpc::ClientContext call;
  clients::BoundBackendCall(call);
  const grpc::Status status = impl->stub->InitiateDeviceAuth(
      &call, edge::InitiateDeviceAuthRequest(), &impl->started);
  if (!status.ok()) {
    spdlog::error("InitiateDeviceAuth at {} failed with status {}: {}", target,
                  static_cast<int>(status.error_code()),
                  status.error_message());
    return std::nullopt;
  }
  impl->expiry = Clock::now() +
                 std::chrono::seconds(std::max(0, impl->started.expires_in()));
  return DeviceAuthorization(std::move(impl));
}

const std::string& DeviceAuthorization::verification_uri() const {
  return impl_->started.verification_uri();
}

int32_t DeviceAuthorization::expires_in() const {
  return impl_->started.expires_in();
}

PollResult DeviceAuthorization::Poll(const Wait& wait) {
  PollResult result;
  Clock::time_point next = Clock::now();
  while (true) {
    if (!wait(std::min(next, impl_->expiry))) {
      result.outcome = PollOutcome::kStopped;
      return result;
    }
    if (Clock::now() >= impl_->expiry) {
      result.outcome = PollOutcome::kExpired;
      return result;
    }
    next = Clock::now() + kPollInterval;
    edge::GetDeviceTokensRequest request;
    request.set_device_code(impl_->started.device_code());
    edge::GetDeviceTokensResponse response;
    grpc::ClientContext call;
    clients::BoundBackendCall(call);
    const grpc::Status status =
        impl_->stub->GetDeviceTokens(&call, request, &response);
    if (!status.ok()) {
      spdlog::error("GetDeviceTokens failed with status {}: {}",
                    static_cast<int>(status.error_code()),
                    status.error_message());
      result.outcome = PollOutcome::kUnreachable;
      return result;
    }
    switch (response.status()) {
      case edge::GetDeviceTokensResponse::AUTHENTICATION_STATUS_SUCCESS:
        result.outcome = PollOutcome::kConfirmed;
        result.access_token = response.tokens().access_token();
        result.refresh_token = response.tokens().refresh_token();
        return result;
      case edge::GetDeviceTokensResponse::AUTHENTICATION_STATUS_DENIED:
        result.outcome = PollOutcome::kDenied;
        return result;
      default:
        spdlog::debug("Device authorisation still pending");
        break;
    }
  }
}

StoredLogin StoreConfirmedLogin(context::AppContext& context,
                                const std::string& access_token,
                                const std::string& refresh_token) {
  StoredLogin stored;
  // Loads the file first: the context only changes a configuration it holds.
  std::ignore = context.GetUserConfig();
  context.UpdateUserConfig([&](config::proto::v1::UserConfig& config) {
    StoreTokens(config, access_token, refresh_token);
  });
  context.SaveUserConfig();

  clients::EdgeClient client(context);
  const auto lookup =
      client.InvokeRpc(services::user::proto::v1::GetUserRequest(),
                       &clients::EdgeClient::StubInterface::GetUser);
  if (!lookup.status.ok()) {
    stored.status_code = static_cast<int>(lookup.status.error_code());
    stored.status_message = lookup.status.error_message();
    stored.status_details = lookup.status.error_details();
    const std::string text = fmt::format(
        "GetUserRequest failed with status {}: {} {}", stored.status_code,
        stored.status_message, stored.status_details);
    spdlog::error("{}", text);
    stored.result.status =
        lookup.status.error_code() == grpc::StatusCode::UNAUTHENTICATED
            ? LoginStatus::kNotLoggedIn
            : LoginStatus::kFailed;
    stored.result.error = text;
    return stored;
  }

  const auto& user = lookup.response.user();
  context.UpdateUserConfig([&](config::proto::v1::UserConfig& config) {
    // The tokens are left as the lookup left them: it may have renewed them.
    auto* stored_user = config.mutable_torvy_user();
    stored_user->mutable_id()->set_value(user.id().value());
    stored_user->set_email(user.email());
    stored_user->set_full_name(user.full_name());
  });
  context.SaveUserConfig();
  stored.result.status = LoginStatus::kLoggedIn;
  stored.result.user = LoginUser{user.full_name(), user.email()};

  const std::shared_ptr<telemetry::Telemetry> telemetry = context.telemetry;
  if (telemetry != nullptr && telemetry->segment != nullptr) {
    telemetry->segment->IdentifyUser(
        user.id().value(),
        {{"email", user.email()}, {"name", user.full_name()}});
  } else {
    spdlog::debug("No event analytics: the login identifies nobody");
  }
  return stored;
}

bool TokensMayBeStored(context::AppContext& context) {
  if (context.MaySendUserTokens()) return true;
  spdlog::warn(
      "Not logging in at {}: the address comes from the "
      "repository's configuration, not from the user",
      context.GetApiAddress());
  return false;
}

std::string UntrustedAddressText(const std::string& address) {
  return fmt::format(
      "Not logging in at {}: that API address comes from the repository's "
      "configuration. Set TORVY_API_ADDRESS or api.address in your own "
      ".torvy/user.yaml to log in there",
      address);
}

std::string UntrustedWhoAmiText(const std::string& address) {
  return fmt::format(
      "Not asking {} who you are: that API address comes from the "
      "repository's configuration. Set TORVY_API_ADDRESS or api.address in "
      "your own .torvy/user.yaml to use it",
      address);
}

}  // namespace torvy::cli::login
