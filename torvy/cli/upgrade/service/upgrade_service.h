// The daemon's upgrade service: finds newer versions of the program, its
// plugins, runtimes, tools and linters, and linters worth enabling,
// streaming the progress to the caller until the result is known; and
// writes the upgrades a caller chose into the configuration.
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

  // Applies the chosen upgrades on a worker of the call's own. An
  // `apply_to` that is not a file inside the repository is refused with
  // INVALID_ARGUMENT. A client that goes away gets CANCELLED once the edit
  // and the copies have finished; they are never interrupted.
  grpc::Status ApplySpecifiedUpgrades(
      grpc::ServerContext* context,
      const upgrade::proto::v1::ApplySpecifiedUpgradesRequest* request,
      upgrade::proto::v1::ApplySpecifiedUpgradesResponse* response) override;

 private:
  context::AppContext& context_;
};

}  // namespace torvy::cli
