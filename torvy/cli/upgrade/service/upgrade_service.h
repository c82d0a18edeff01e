// The daemon's upgrade service: finds newer versions of the program, its
// plugins, runtimes, tools and linters, and linters worth enabling,
// streaming the progress to the caller until the result is known.
#pragma once

#include "torvy/cli/upgrade/proto/v1/service.grpc.pb.h"

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli {

class UpgradeService final
    : public upgrade::proto::v1::UpgradeService::Service {
 public:
  // `context` must outlive the service.
  explicit UpgradeService(context::AppContext& context) : context_(context) {}

  // Runs the requested discoveries on a worker of the call's own and sends
  // a progress message at least every 200 ms, then one message with the
  // result. A client that goes away gets CANCELLED once the discoveries
  // already started have finished; they are never interrupted.
  grpc::Status GetAvailableUpgrades(
      grpc::ServerContext* context,
      const upgrade::proto::v1::GetAvailableUpgradesRequest* request,
      grpc::ServerWriter<upgrade::proto::v1::GetAvailableUpgradesResponse>*
          writer) override;

 private:
  context::AppContext& context_;
};

}  // namespace torvy::cli
