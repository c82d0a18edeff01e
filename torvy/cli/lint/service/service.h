// The daemon's lint service: clients open lint sessions, queue files, stream
// results and read landing states over gRPC
// (torvy.cli.lint.proto.v1.LintService). This header keeps gRPC and the
// generated code out; the daemon registers grpc_service() with its server.
//
//   Service lint(app, monitor, keep_alive, {actions, tools, files});
//   builder.RegisterService(lint.grpc_service());
//   if (lint.ActiveSessionCount(timeout) > 0) ...  // stay up
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace grpc {
class Service;
}  // namespace grpc

namespace torvy::base {
class FileWatcher;
}  // namespace torvy::base

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::lint {

namespace internal {
class LintServiceImpl;
}  // namespace internal

class Service {
 public:
  // `monitor`: watch the repository and lint changes in the background;
  // `keep_alive` and `watchers` go to that monitor. `app` must outlive the
  // service.
  Service(context::AppContext& app, bool monitor,
          std::function<void()> keep_alive,
          std::vector<std::shared_ptr<base::FileWatcher>> watchers);
  // Stop the gRPC server first: running calls must have ended.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The gRPC service to register; owned by this object.
  grpc::Service* grpc_service();

  // ActiveSessionCount()
  //
  // The sessions that keep the daemon up: registered, and running a call
  // now or called within `idle_timeout`. A session whose client vanished
  // without ending it stops counting after one idle period.
  size_t ActiveSessionCount(std::chrono::steady_clock::duration idle_timeout);

 private:
  std::unique_ptr<internal::LintServiceImpl> impl_;
};

}  // namespace torvy::cli::lint
