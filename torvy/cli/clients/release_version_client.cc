#include "torvy/cli/clients/release_version_client.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>

#include "torvy/cli/clients/edge_client.h"
#include "torvy/cli/launchdarkly/launchdarkly.h"

namespace torvy::cli::clients {
namespace {

namespace rv = services::release_version::proto::v1;

// The backend names the public code host this way, whatever its address.
constexpr char kCodeHostName[] = "Github";

using Clock = std::chrono::steady_clock;

// How long lookups skip a backend that did not answer one in time. Every
// run asks once per linter, in tasks and runners of their own, and each
// would wait as long again; a backend that recovers is asked again after.
constexpr std::chrono::seconds kSilenceMemory{60};

// Backends (by address) that left a lookup unanswered, and when a lookup
// last went on without an answer. Process-wide: the daemon serves many
// requests with runners of their own.
struct Silences {
  std::mutex mutex;
  std::map<std::string, std::pair<absl::Status, Clock::time_point>> until;
  std::optional<Clock::time_point> last_unanswered;
};

Silences& TheSilences() {
  static Silences* silences = new Silences();
  return *silences;
}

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
    if (std::optional<absl::Status> silent = Silent()) return *silent;
    rv::GetLatestKnownVersionRequest request;
    request.mutable_repo()->set_host(kCodeHostName);
    request.mutable_repo()->set_owner(std::string(owner));
    request.mutable_repo()->set_name(std::string(name));
    GrpcResult<rv::GetLatestKnownVersionResponse> result = client_.InvokeRpc(
        request, &EdgeClient::StubInterface::GetLatestKnownVersion);
    if (!result.status.ok()) return Failed(result.status);
    return KnownVersion{.owner = result.response.repo().owner(),
                        .name = result.response.repo().name(),
                        .version = result.response.version()};
  }

  absl::StatusOr<std::vector<ValidatedVersionResult>>
  GetLatestValidatedVersions(const ValidatedVersionsQuery& query) override {
    if (std::optional<absl::Status> silent = Silent()) return *silent;
    rv::GetLatestValidatedVersionsRequest request;
    for (const std::string& linter : query.linters) request.add_linter(linter);
    request.set_cli_version(query.cli_version);
    request.set_plugin_version(query.plugin_version);
    GrpcResult<rv::GetLatestValidatedVersionsResponse> result = Run(request);
    if (!result.status.ok()) return Failed(result.status);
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
  // The status of the backend's recent silence, when it left a lookup
  // unanswered a short while ago.
  std::optional<absl::Status> Silent() {
    Silences& silences = TheSilences();
    const std::string address = client_.context().GetApiAddress();
    std::lock_guard lock(silences.mutex);
    const auto found = silences.until.find(address);
    if (found == silences.until.end()) return std::nullopt;
    const Clock::time_point now = Clock::now();
    if (now >= found->second.second) {
      silences.until.erase(found);
      return std::nullopt;
    }
    silences.last_unanswered = now;
    return found->second.first;
  }

  absl::Status Failed(const grpc::Status& status) {
    absl::Status failure = ToAbsl(status);
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      Silences& silences = TheSilences();
      const Clock::time_point now = Clock::now();
      std::lock_guard lock(silences.mutex);
      silences.until.insert_or_assign(client_.context().GetApiAddress(),
                                      std::pair(failure, now + kSilenceMemory));
      silences.last_unanswered = now;
    }
    return failure;
  }

  // The validated-versions call with a context of its own each attempt and
  // one renewal of the access token.
  GrpcResult<rv::GetLatestValidatedVersionsResponse> Run(
      const rv::GetLatestValidatedVersionsRequest& request) {
    auto attempt = [&] {
      grpc::ClientContext context;
      BoundBackendCall(context);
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

std::optional<std::string> UnansweredLookupNotice(
    std::chrono::steady_clock::time_point since) {
  Silences& silences = TheSilences();
  std::lock_guard lock(silences.mutex);
  if (!silences.last_unanswered || *silences.last_unanswered < since) {
    return std::nullopt;
  }
  return fmt::format(
      "The Torvy backend did not answer within {} s; going on with the "
      "versions this release knows",
      kBackendCallTimeout.count());
}

GetReleaseRunner MakeReleaseRunner(base::AuthManager& context,
                                   CodeHostOptions code_host) {
  return GetReleaseRunner(
      MakeReleaseVersionService(context), std::move(code_host), &context,
      launchdarkly::MakeFeatureFlagReader(context.IsTelemetryEnabled()));
}

}  // namespace torvy::cli::clients
