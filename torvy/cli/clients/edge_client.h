// The client of the backend's CliEdgeService: one channel and stub per
// client object, the user's tokens on each call, and one renewal of the
// access token when the service answers UNAUTHENTICATED.
//
// This header carries the generated service code: include it from .cc files
// only.
//
//   EdgeClient client(context);
//   auto result = client.InvokeRpc(
//       request, &EdgeClient::StubInterface::GetUser);
//   if (PrintRpcError(result.status)) return 1;
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "torvy/base/auth_manager.h"
#include "torvy/services/proto/edge/v1/cli_edge_service.grpc.pb.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace torvy::cli::clients {

template <typename Resp>
struct GrpcResult {
  Resp response;
  grpc::Status status;
};

// How long one backend call may take, its wait for the connection
// included, unless its caller bounds it otherwise: a backend that never
// answers (or a resolver that never does) holds no command up longer.
inline constexpr std::chrono::seconds kBackendCallTimeout{10};
// The bound of a call that carries a check's results.
inline constexpr std::chrono::seconds kBackendUploadTimeout{60};

// Bounds the call of `context` to `timeout` from now; an earlier deadline
// stays.
void BoundBackendCall(grpc::ClientContext& context,
                      std::chrono::milliseconds timeout = kBackendCallTimeout);

// The API address with one leading "http://" or "https://" removed (a
// warning names both forms); other text is left alone.
std::string GrpcTargetOfApiAddress(const std::string& address);

// Adds "x-token" (the user's access token) and "x-source" ("cli"). The token
// is left out, with the reason logged, when the API address came from the
// repository's committed configuration.
void AddAuthMetadata(base::AuthManager& auth, grpc::ClientContext& context);

// Adds "x-api-token" with `token`, under the same rule as AddAuthMetadata().
void AddApiTokenMetadata(base::AuthManager& auth, grpc::ClientContext& context,
                         const std::string& token);

class EdgeClient {
 public:
  using Service = services::edge::proto::v1::CliEdgeService;
  using StubInterface = Service::StubInterface;

  // Idle until the first GetStub(); makes no connection.
  explicit EdgeClient(base::AuthManager& context) : context_(context) {}

  base::AuthManager& context() { return context_; }

  // The stub, creating the channel on first use and waiting for it to be
  // ready on later ones. Never throws for an unreachable service: the call
  // on the stub fails with its status.
  std::shared_ptr<StubInterface> GetStub();

  // Renews the access and refresh tokens through Refresh and stores them in
  // the user's file; a failed call changes nothing and is not reported.
  void TryRefreshAccessToken();

  // Calls `method` with the user's tokens; on UNAUTHENTICATED renews them
  // once and calls again, returning the second result whatever it is. Each
  // attempt is bounded by `timeout_seconds`, else kBackendCallTimeout.
  template <typename Req, typename Resp>
  GrpcResult<Resp> InvokeRpc(
      const Req& request,
      grpc::Status (StubInterface::*method)(grpc::ClientContext*, const Req&,
                                            Resp*),
      std::optional<int> timeout_seconds = std::nullopt) {
    auto attempt = [&](grpc::ClientContext& client_context) {
      BoundBackendCall(client_context,
                       timeout_seconds ? std::chrono::seconds(*timeout_seconds)
                                       : kBackendCallTimeout);
      GrpcResult<Resp> result;
      std::shared_ptr<StubInterface> stub = GetStub();
      result.status =
          ((*stub).*method)(&client_context, request, &result.response);
      return result;
    };
    grpc::ClientContext first;
    AddAuthMetadata(context_, first);
    GrpcResult<Resp> result = attempt(first);
    if (result.status.error_code() != grpc::StatusCode::UNAUTHENTICATED) {
      return result;
    }
    TryRefreshAccessToken();
    grpc::ClientContext second;
    AddAuthMetadata(context_, second);
    return attempt(second);
  }

 private:
  base::AuthManager& context_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<StubInterface> stub_;
};

// CallUpdateGitHubPrCheck()
//
// UpdateGitHubPrCheck with "x-api-token" set to `api_token` as the only
// metadata (under AddApiTokenMetadata()'s rule), the default bound and no
// renewal.
GrpcResult<services::check::proto::v1::UpdateGitHubPrCheckResponse>
CallUpdateGitHubPrCheck(
    EdgeClient& client, const std::string& api_token,
    const services::check::proto::v1::UpdateGitHubPrCheckRequest& request);

}  // namespace torvy::cli::clients
