// The daemon's server: its services, the gRPC server on the peer-checked
// listeners, the idle clock and the idle checker that stops an unused
// daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "torvy/cli/process/identity.h"

namespace torvy::base {
class FileWatcher;
}  // namespace torvy::base

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::daemon {

// The lint sessions that keep an idle daemon alive; the lint service
// counts those with a recent call.
class SessionCounter {
 public:
  virtual ~SessionCounter() = default;
  virtual size_t ActiveSessions() = 0;
};

class Server {
 public:
  // Starts the idle checker; `idle_timeout_seconds` 0 never stops for
  // idleness. `identity` must outlive the server.
  Server(context::AppContext& context, const process::DaemonIdentity& identity,
         int64_t idle_timeout_seconds);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Refreshes the idle clock each time it is called, from any thread.
  std::function<void()> DaemonKeepAlive();

  // Serve()
  //
  // Builds and starts the gRPC server: the services, the health service, a
  // loopback TCP listener and the unix socket `socket_path`, both accepting
  // only peers of this user. Returns the TCP port. Throws
  // std::runtime_error when the server cannot start.
  int Serve(const std::filesystem::path& socket_path);

  // Hands the server to the process service, then blocks until it stops.
  void Wait();

  // Stops the daemon: open streams end, calls in progress get a short
  // grace period. Safe from any thread, more than once.
  void Shutdown();

  // Set before Serve() by the lint service; null counts no sessions.
  void SetSessionCounter(SessionCounter* sessions);
  // The file service, for the lint service's file monitor.
  std::shared_ptr<base::FileWatcher> file_watcher();

 private:
  struct Impl;
  void IdleCheckerLoop();

  std::unique_ptr<Impl> impl_;
};

}  // namespace torvy::cli::daemon
