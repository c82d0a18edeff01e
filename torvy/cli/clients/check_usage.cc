#include "torvy/cli/clients/check_usage.h"

#include <absl/strings/ascii.h>
#include <google/protobuf/text_format.h>
#include <spdlog/spdlog.h>

#include "torvy/base/feature_flags.h"
#include "torvy/base/grpc/expect_ok.h"
#include "torvy/cli/clients/edge_client.h"

namespace torvy::cli::clients {
namespace {

constexpr char kUsageTrackingFlag[] = "enableCliUsageTracking2";
constexpr int kUsageEventTimeoutSeconds = 10;

}  // namespace

bool ShouldTrackCheckUsage(const repo::proto::v1::Repo& repo,
                           base::FeatureFlags* flags, bool finished_run) {
  if (repo.host().empty() || repo.owner().empty() || repo.name().empty()) {
    return false;
  }
  if (flags == nullptr) {
    spdlog::warn("LD client failed initialization");
    return false;
  }
  if (!flags->BoolVariation(kUsageTrackingFlag, false)) return false;
  return finished_run;
}

bool SendCheckUsageEvent(
    EdgeClient& client,
    const services::edge::proto::v1::TrackCheckUsageEventRequest& request) {
  if (spdlog::should_log(spdlog::level::trace)) {
    std::string text;
    google::protobuf::TextFormat::PrintToString(request, &text);
    spdlog::trace("TrackCheckUsageEvent call:\n{}", text);
  }
  const GrpcResult<services::edge::proto::v1::TrackCheckUsageEventResponse>
      result = client.InvokeRpc(
          request, &EdgeClient::StubInterface::TrackCheckUsageEvent,
          kUsageEventTimeoutSeconds);
  const bool ok = result.status.ok();
  spdlog::info("TrackCheckUsageEvent upload ok: {} with code: {}", ok,
               absl::AsciiStrToLower(
                   base::GrpcStatusCodeName(result.status.error_code())));
  return ok;
}

}  // namespace torvy::cli::clients
