// The daemon's actions service (torvy.cli.actions.proto.v1.ActionsService):
// serves the notifications that actions leave, by call or by stream, per
// client type; runs one action on request; lists, enables and disables
// actions in .torvy/torvy.yaml. As the daemon's first file watcher it
// follows configuration changes (sleep settings, git hooks, the runner's
// schedules) and runs the actions whose file triggers match changed files.
// This header keeps gRPC out; the daemon registers grpc_service().
//
//   auto actions = std::make_shared<Service>(app, has_monitor, keep_alive);
//   builder.RegisterService(actions->grpc_service());
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "torvy/base/files/file_watcher.h"

namespace grpc {
class Service;
}  // namespace grpc

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::actions {

class Runner;
struct RunnerOptions;

namespace internal {
class ActionsServiceImpl;
}  // namespace internal

class Service final : public base::FileWatcher {
 public:
  // `app` must outlive the service. With `has_monitor` the service runs the
  // scheduled and file-triggered actions; `keep_alive` marks the daemon
  // active before file-triggered runs. Throws when the notifications
  // directory cannot be made, the state file cannot be read, or the sleep
  // settings are broken.
  Service(context::AppContext& app, bool has_monitor,
          std::function<void()> keep_alive);
  // With a runner of `runner_options`' clock and executor.
  Service(context::AppContext& app, bool has_monitor,
          std::function<void()> keep_alive,
          const RunnerOptions& runner_options);
  // Ends the notification streams, stops the runner after its current run
  // and writes the notification state once more (failures are logged).
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The gRPC service to register; owned by this object.
  grpc::Service* grpc_service();

  // Ends every notification stream within a second; for the daemon's
  // shutdown.
  void Stop();

  // OnChanged()
  //
  // Follows a configuration change (`config_changed`), then runs the
  // file-triggered actions of `modified` and returns when they have
  // finished. `deleted` takes no part. Throws when the configuration does
  // not load or its sleep settings are broken.
  void OnChanged(const std::vector<std::string>& modified,
                 const std::vector<std::string>& deleted,
                 bool config_changed) override;

  // The background runner; null without the monitor.
  Runner* runner();

 private:
  std::unique_ptr<internal::ActionsServiceImpl> impl_;
};

}  // namespace torvy::cli::actions
