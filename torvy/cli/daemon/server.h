// The daemon's server object: it owns the services, the started gRPC
// server, the idle clock and the thread that stops the daemon after a
// period without calls, unless lint sessions are still active.
//
//   Server server(context, identity, idle_timeout_seconds, lint_factory);
//   const int port = server.Serve(socket_path, token);
//   ... record the port ...
//   server.Wait();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "torvy/cli/daemon/lint_slot.h"
#include "torvy/cli/process/daemon_identity.h"

struct grpc_completion_queue;

namespace grpc {
class Server;
}  // namespace grpc

namespace torvy::cli::tools::manage {
class Service;
}  // namespace torvy::cli::tools::manage

namespace torvy::cli::actions {
class Service;
}  // namespace torvy::cli::actions

namespace torvy::cli::files {
class Service;
}  // namespace torvy::cli::files

namespace torvy::cli::process {
class Service;
}  // namespace torvy::cli::process

namespace torvy::cli {
class UpgradeService;
}  // namespace torvy::cli

namespace torvy::cli::daemon {

class LiveCalls;
class Service;
class UnixAcceptor;

// How long calls still running may take once the daemon stops; then
// they are cancelled. Idle connections are closed as soon as no call is
// left. A client that stops the daemon waits 2 s before it kills it: well
// below that.
inline constexpr std::chrono::milliseconds kShutdownGrace{300};

class Server {
 public:
  // Builds the services (daemon, process, file, tools, actions, then the
  // lint service of `lint_factory`, which gets the actions, tools and file
  // services as its watchers) and starts
  // the idle checker. `idle_timeout_seconds` 0 never stops for idleness;
  // any size is safe. `context` and `identity` must outlive the server.
  Server(context::AppContext& context, const process::DaemonIdentity& identity,
         int64_t idle_timeout_seconds, const LintSlotFactory& lint_factory);
  // Stops and joins the idle checker, then destroys the gRPC server and the
  // services in reverse order.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serve()
  //
  // Builds and starts the gRPC server with the services (daemon, process,
  // lint, file) and the health service, listening on an ephemeral loopback
  // TCP port whose calls must carry `token`, and on the unix socket
  // `socket_path`, whose peers must be this user. Returns the TCP port.
  // Throws std::runtime_error when the server does not start.
  int Serve(const std::filesystem::path& socket_path, const std::string& token);
  // Blocks until the server has stopped (Shutdown, from any thread).
  void Wait();

  // A callback that marks activity now; for any thread.
  std::function<void()> DaemonKeepAlive();
  // Stops the daemon: no new call is accepted, open streams end, calls
  // still running after kShutdownGrace are cancelled, and idle connections
  // are closed once no call is left. For any thread; only
  // the first call acts.
  void Shutdown();

  process::Service& process_service() { return *process_; }
  files::Service& file_service() { return *files_; }

 private:
  void IdleCheckerLoop();

  context::AppContext& context_;
  // Steady-clock nanoseconds of the last activity.
  std::atomic<int64_t> last_activity_;
  std::unique_ptr<Service> daemon_;
  std::unique_ptr<process::Service> process_;
  std::shared_ptr<files::Service> files_;
  std::shared_ptr<tools::manage::Service> tools_;
  std::shared_ptr<actions::Service> actions_;
  std::unique_ptr<UpgradeService> upgrade_;
  std::unique_ptr<LintSlot> lint_;
  // Shared with the calls' interceptors, which the gRPC server owns.
  std::shared_ptr<LiveCalls> calls_;
  // Told when the gRPC server has stopped; drained before it is destroyed.
  grpc_completion_queue* stopped_ = nullptr;
  std::unique_ptr<UnixAcceptor> acceptor_;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<bool> serving_{false};
  const int64_t idle_timeout_seconds_;
  std::atomic<bool> shutdown_started_{false};
  // Guards stop_requested_ for the idle checker's wait.
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;
  std::thread idle_checker_;
};

}  // namespace torvy::cli::daemon
