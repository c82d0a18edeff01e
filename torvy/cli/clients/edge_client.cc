/*
 * Carries the CLI's calls to the backend over one gRPC channel, made on first use, and decides
 * which credentials go with them. Calls made here get their deadline before they ask for the stub,
 * so a wait for the connection uses up part of the same time. A token is added to a call only
 * after MaySendUserTokens() has agreed. Renewed tokens go back into the AuthManager, where the
 * next AddAuthMetadata() reads them.
 */
#include "torvy/cli/clients/edge_client.h"

#include <grpcpp/channel.h>
#include <spdlog/spdlog.h>

#include <regex>

#include "torvy/base/grpc/channel.h"
#include "torvy/cli/config/proto/v1/user.pb.h"

namespace torvy::cli::clients {
namespace {

using config::proto::v1::UserConfig;

constexpr char kSource[] = "cli";

}  // namespace

void BoundBackendCall(grpc::ClientContext& context,
                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::system_clock::now() + timeout;
  // A context without a deadline reports the far future, so it is bounded here too. With 3 s left
  // and a timeout of 10 s, the 3 s stay.
  if (context.deadline() > deadline) context.set_deadline(deadline);
}

std::string GrpcTargetOfApiAddress(const std::string& address) {
  static const std::regex kScheme("^(http|https)://");
  std::smatch match;
  if (!std::regex_search(address, match, kScheme)) return address;
  std::string target = address.substr(match.length(0));
  spdlog::warn("Rewriting Torvy API address for GRPC: '{}' -> '{}'", address,
               target);
  return target;
}

void AddAuthMetadata(base::AuthManager& auth, grpc::ClientContext& context) {
  std::string token;
  if (auth.MaySendUserTokens()) {
    token = auth.GetUserConfig()->torvy_user().tokens().access_token();
  }
  // The key is sent even when no token may go out; its value is then empty.
  context.AddMetadata("x-token", token);
  context.AddMetadata("x-source", kSource);
}

void AddApiTokenMetadata(base::AuthManager& auth, grpc::ClientContext& context,
                         const std::string& token) {
  if (!auth.MaySendUserTokens()) return;
  context.AddMetadata("x-api-token", token);
}

std::shared_ptr<EdgeClient::StubInterface> EdgeClient::GetStub() {
  // The address is read only when the channel is made, so a later change to it does not reach this
  // client.
  if (channel_ != nullptr && stub_ != nullptr) {
    base::WaitForGrpcChannel(*channel_, base::GrpcChannelTimeout());
    return stub_;
  }
  const std::string target = GrpcTargetOfApiAddress(context_.GetApiAddress());
  spdlog::debug("Connecting to Torvy API at {}", target);
  channel_ = base::CreateGrpcChannel(target);
  stub_ = std::shared_ptr<StubInterface>(Service::NewStub(channel_));
  return stub_;
}

void EdgeClient::TryRefreshAccessToken() {
  // A server the user did not choose gets no refresh token and cannot
  // replace the user's tokens.
  if (!context_.MaySendUserTokens()) return;
  grpc::ClientContext client_context;
  BoundBackendCall(client_context);
  client_context.AddMetadata(
      "x-token",
      context_.GetUserConfig()->torvy_user().tokens().refresh_token());
  client_context.AddMetadata("x-source", kSource);
  services::edge::proto::v1::RefreshRequest request;
  services::edge::proto::v1::RefreshResponse response;
  const grpc::Status status =
      GetStub()->Refresh(&client_context, request, &response);
  // On failure both old tokens stay, so the second attempt of InvokeRpc() goes out with the old
  // access token.
  if (!status.ok()) return;
  context_.UpdateUserConfig([&](UserConfig& config) {
    auto* tokens = config.mutable_torvy_user()->mutable_tokens();
    tokens->set_access_token(response.tokens().access_token());
    tokens->set_refresh_token(response.tokens().refresh_token());
  });
  context_.SaveUserConfig();
}

GrpcResult<services::check::proto::v1::UpdateGitHubPrCheckResponse>
CallUpdateGitHubPrCheck(
    EdgeClient& client, const std::string& api_token,
    const services::check::proto::v1::UpdateGitHubPrCheckRequest& request) {
  grpc::ClientContext context;
  BoundBackendCall(context);
  AddApiTokenMetadata(client.context(), context, api_token);
  GrpcResult<services::check::proto::v1::UpdateGitHubPrCheckResponse> result;
  result.status = client.GetStub()->UpdateGitHubPrCheck(&context, request,
                                                        &result.response);
  return result;
}

}  // namespace torvy::cli::clients
