// The daemon's service about its own process: stopping it, its identity,
// its live log and heap snapshots. Included only where the services are
// registered.
#pragma once

#include <atomic>
#include <functional>
#include <future>

#include "torvy/cli/process/identity.h"
#include "torvy/cli/process/proto/v1/service.grpc.pb.h"

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::process {

class Service final : public proto::v1::ProcessService::Service {
 public:
  // Stops the daemon; handed over once the server has started.
  using StopFunction = std::function<void()>;

  Service(context::AppContext& context, const DaemonIdentity& identity);
  ~Service() override;

  grpc::Status Shutdown(grpc::ServerContext* context,
                        const proto::v1::ShutdownRequest* request,
                        proto::v1::ShutdownResponse* response) override;
  grpc::Status GetStatus(grpc::ServerContext* context,
                         const proto::v1::GetStatusRequest* request,
                         proto::v1::GetStatusResponse* response) override;
  grpc::Status StreamLog(
      grpc::ServerContext* context, const proto::v1::StreamLogRequest* request,
      grpc::ServerWriter<proto::v1::StreamLogResponse>* writer) override;
  grpc::Status DumpMemorySnapshot(
      grpc::ServerContext* context,
      const proto::v1::DumpMemorySnapshotRequest* request,
      proto::v1::DumpMemorySnapshotResponse* response) override;

  // Called once the server listens; Shutdown calls wait for it.
  void SetStarted(StopFunction stop);
  // Ends open log streams so that a server shutdown never waits on them.
  void BeginStopping() { stopping_ = true; }

 private:
  template <typename Body>
  grpc::Status Guard(const char* function, Body body);

  context::AppContext& context_;
  const DaemonIdentity& identity_;
  std::promise<StopFunction> started_;
  std::shared_future<StopFunction> stop_;
  std::atomic<bool> stopping_ = false;
};

}  // namespace torvy::cli::process
