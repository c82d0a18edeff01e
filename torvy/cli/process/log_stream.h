// The client side of the daemon's live log: the daemon's records replayed
// into a logger of this process, so that they appear in its own log.
#pragma once

#include <spdlog/common.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace grpc {
class ClientContext;
}  // namespace grpc

namespace spdlog {
class logger;
}  // namespace spdlog

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::process {

struct Options;

class DaemonLogStream {
 public:
  // Connects to the daemon (which may launch it) and streams its records at
  // the run's log level into the logger `target` (the default logger when
  // empty), from the moment it returns. Throws std::runtime_error "Requested
  // target logger {} not registered with spdlog" for an unknown logger.
  DaemonLogStream(context::AppContext& context, const Options& options,
                  const std::string& target);
  // Cancels the stream and joins its thread.
  ~DaemonLogStream();
  DaemonLogStream(const DaemonLogStream&) = delete;
  DaemonLogStream& operator=(const DaemonLogStream&) = delete;

 private:
  void ReadLoop(std::shared_ptr<void> channel);

  std::mutex mutex_;
  std::condition_variable started_cv_;
  std::atomic<bool> started_{false};
  std::unique_ptr<grpc::ClientContext> call_;
  spdlog::level::level_enum level_;
  std::shared_ptr<spdlog::logger> target_;
  // Own the texts the replayed records point to.
  std::set<std::string> files_;
  std::set<std::string> functions_;
  std::thread reader_;
};

}  // namespace torvy::cli::process
