// The daemon service: the liveness check every client starts with, and the
// installation of everything the repository's configuration needs, with
// its progress streamed.
#pragma once

#include "torvy/cli/daemon/proto/v1/service.grpc.pb.h"

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::daemon {

class Service final : public proto::v1::DaemonService::Service {
 public:
  // `context` must outlive the service.
  explicit Service(context::AppContext& context) : context_(context) {}

  // `payload` is `response_size` letters "T"; a negative size is
  // INVALID_ARGUMENT.
  grpc::Status Ping(grpc::ServerContext* context,
                    const proto::v1::PingRequest* request,
                    proto::v1::PingResponse* response) override;
  // Installs the enabled hermetic runtimes, the enabled linters and tools,
  // sending the progress at least every 200 ms while anything changes. A
  // client that goes away cancels the tasks not finished yet; the call
  // then ends CANCELLED once they are.
  grpc::Status Install(
      grpc::ServerContext* context, const proto::v1::InstallRequest* request,
      grpc::ServerWriter<proto::v1::InstallResponse>* writer) override;

 private:
  context::AppContext& context_;
};

}  // namespace torvy::cli::daemon
