// The daemon's service about its own process: stopping the daemon, its
// identity, its live log and heap snapshots on request.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>

#include "torvy/cli/process/daemon_identity.h"
#include "torvy/cli/process/proto/v1/service.grpc.pb.h"

namespace torvy::cli::config {
struct Paths;
}  // namespace torvy::cli::config

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::process {

// SnapshotDir()
//
// Where a daemon writes the heap snapshots its clients ask for: inside its
// own directory, which only its user can enter.
std::filesystem::path SnapshotDir(const config::Paths& paths);

class Service final : public proto::v1::ProcessService::Service {
 public:
  // Stops the daemon's server; handed over once the server runs.
  using Stopper = std::function<void()>;

  // `context` and `identity` must outlive the service.
  Service(context::AppContext& context, const DaemonIdentity& identity);
  ~Service() override;

  // Hands over what stops the started server. A Shutdown call that came
  // earlier waits for it; one that finds the service destroyed first does
  // nothing.
  void SetStopper(Stopper stopper);
  // Ends the open StreamLog calls; the daemon is stopping.
  void Stop();

  // Answers at once and stops the server from a thread of its own.
  grpc::Status Shutdown(grpc::ServerContext* context,
                        const proto::v1::ShutdownRequest* request,
                        proto::v1::ShutdownResponse* response) override;
  grpc::Status GetStatus(grpc::ServerContext* context,
                         const proto::v1::GetStatusRequest* request,
                         proto::v1::GetStatusResponse* response) override;
  // Streams the daemon's records at the requested level until the client
  // cancels or the daemon stops; the daemon's log file follows that level
  // meanwhile.
  grpc::Status StreamLog(
      grpc::ServerContext* context, const proto::v1::StreamLogRequest* request,
      grpc::ServerWriter<proto::v1::StreamLogResponse>* writer) override;
  // Writes the snapshot into SnapshotDir() under the file name of the
  // requested path; the client moves it where its user asked.
  grpc::Status DumpMemorySnapshot(
      grpc::ServerContext* context,
      const proto::v1::DumpMemorySnapshotRequest* request,
      proto::v1::DumpMemorySnapshotResponse* response) override;

 private:
  context::AppContext& context_;
  const DaemonIdentity& identity_;
  std::promise<Stopper> stopper_promise_;
  std::shared_future<Stopper> stopper_;
  std::atomic<bool> stopping_{false};
};

}  // namespace torvy::cli::process
