#include "torvy/cli/clients/release_version_client.h"

#include "torvy/cli/clients/edge_client.h"
#include "torvy/cli/launchdarkly/launchdarkly.h"

namespace torvy::cli::clients {
namespace {

namespace rv = services::release_version::proto::v1;

// The backend names the public code host this way, whatever its address.
constexpr char kCodeHostName[] = "Github";

absl::Status ToAbsl(const grpc::Status& status) {
  return absl::Status(static_cast<absl::StatusCode>(status.error_code()),
                      status.error_message());
}

class EdgeReleaseVersionService final : public ReleaseVersionService {
 public:
  explicit EdgeReleaseVersionService(base::AuthManager& context)
      : client_(context) {}

  absl::StatusOr<KnownVersion> GetLatestKnownVersion(
      std::string_view owner, std::string_view name) override {
    rv::GetLatestKnownVersionRequest request;
    request.mutable_repo()->set_host(kCodeHostName);
    request.mutable_repo()->set_owner(std::string(owner));
    request.mutable_repo()->set_name(std::string(name));
    GrpcResult<rv::GetLatestKnownVersionResponse> result = client_.InvokeRpc(
        request, &EdgeClient::StubInterface::GetLatestKnownVersion);
    if (!result.status.ok()) return ToAbsl(result.status);
    return KnownVersion{.owner = result.response.repo().owner(),
                        .name = result.response.repo().name(),
                        .version = result.response.version()};
  }

  absl::StatusOr<std::vector<ValidatedVersionResult>>
  GetLatestValidatedVersions(const ValidatedVersionsQuery& query) override {
    rv::GetLatestValidatedVersionsRequest request;
    for (const std::string& linter : query.linters) request.add_linter(linter);
    request.set_cli_version(query.cli_version);
    request.set_plugin_version(query.plugin_version);
    GrpcResult<rv::GetLatestValidatedVersionsResponse> result = Run(request);
    if (!result.status.ok()) return ToAbsl(result.status);
    std::vector<ValidatedVersionResult> out;
    out.reserve(result.response.results_size());
    for (const rv::ValidatedVersionResult& entry : result.response.results()) {
      ValidatedVersionResult& item = out.emplace_back();
      item.linter = entry.linter();
      if (entry.has_version()) item.version = entry.version();
    }
    return out;
  }

 private:
  // The validated-versions call with a context of its own each attempt and
  // one renewal of the access token.
  GrpcResult<rv::GetLatestValidatedVersionsResponse> Run(
      const rv::GetLatestValidatedVersionsRequest& request) {
    auto attempt = [&] {
      grpc::ClientContext context;
      AddAuthMetadata(client_.context(), context);
      GrpcResult<rv::GetLatestValidatedVersionsResponse> result;
      result.status = client_.GetStub()->GetLatestValidatedVersions(
          &context, request, &result.response);
      return result;
    };
    GrpcResult<rv::GetLatestValidatedVersionsResponse> result = attempt();
    if (result.status.error_code() != grpc::StatusCode::UNAUTHENTICATED) {
      return result;
    }
    client_.TryRefreshAccessToken();
    return attempt();
  }

  EdgeClient client_;
};

}  // namespace

std::shared_ptr<ReleaseVersionService> MakeReleaseVersionService(
    base::AuthManager& context) {
  return std::make_shared<EdgeReleaseVersionService>(context);
}

GetReleaseRunner MakeReleaseRunner(base::AuthManager& context,
                                   CodeHostOptions code_host) {
  return GetReleaseRunner(
      MakeReleaseVersionService(context), std::move(code_host), &context,
      launchdarkly::MakeFeatureFlagReader(context.IsTelemetryEnabled()));
}

}  // namespace torvy::cli::clients
