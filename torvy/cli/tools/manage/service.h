// The daemon's tools service (torvy.cli.tools.proto.v1.ToolsService):
// enabling and disabling tools in .torvy/torvy.yaml and installing them in
// sessions with streamed progress. As a file watcher it brings the
// installed tools up to date when the configuration changes, unless
// `tools.auto_sync` is false. This header keeps gRPC and the generated code
// out; the daemon registers grpc_service() with its server.
//
//   auto tools = std::make_shared<Service>(app);
//   builder.RegisterService(tools->grpc_service());
#pragma once

#include <chrono>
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

namespace torvy::cli::tools::manage {

namespace internal {
class ToolsServiceImpl;
}  // namespace internal

// How long the results of an install session stay when its client never
// ends it.
inline constexpr std::chrono::minutes kInstallSessionLifetime{60};

class Service final : public base::FileWatcher {
 public:
  // `app` must outlive the service. Sessions not used for
  // `session_lifetime` are dropped.
  explicit Service(context::AppContext& app,
                   std::chrono::steady_clock::duration session_lifetime =
                       kInstallSessionLifetime);
  // Stop the gRPC server first: running calls must have ended.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The gRPC service to register; owned by this object.
  grpc::Service* grpc_service();

  // Installs every enabled tool after the configuration changed (and once
  // after start); failures are logged, never thrown.
  void OnChanged(const std::vector<std::string>& modified,
                 const std::vector<std::string>& deleted,
                 bool config_updated) override;

 private:
  std::unique_ptr<internal::ToolsServiceImpl> impl_;
};

}  // namespace torvy::cli::tools::manage
