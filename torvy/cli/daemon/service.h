// The daemon service: Ping, and Install with its progress as a stream.
// Included only where the services are registered.
#pragma once

#include "torvy/cli/daemon/proto/v1/service.grpc.pb.h"

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::daemon {

class Service final : public proto::v1::DaemonService::Service {
 public:
  explicit Service(context::AppContext& context) : context_(context) {}
  ~Service() override = default;

  grpc::Status Ping(grpc::ServerContext* context,
                    const proto::v1::PingRequest* request,
                    proto::v1::PingResponse* response) override;
  grpc::Status Install(
      grpc::ServerContext* context, const proto::v1::InstallRequest* request,
      grpc::ServerWriter<proto::v1::InstallResponse>* writer) override;

 private:
  context::AppContext& context_;
};

}  // namespace torvy::cli::daemon
