// How every command reaches the repository's daemon: find it through its
// files, check its version and monitoring mode, launch or replace it when
// allowed, and ping it once. Clients of one repository take turns through
// the lock of "connect.lock".
//
//   DaemonConnection daemon = ConnectToDaemon(context, options);
//   auto stub = lint::proto::v1::LintService::NewStub(daemon.channel);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace grpc {
class Channel;
}  // namespace grpc

namespace torvy::cli::config {
struct Paths;
}  // namespace torvy::cli::config

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::process {

struct Options;

enum class DaemonOrigin : int32_t {
  // This call launched the daemon (also after replacing another one).
  kStarted = 0,
  kAlreadyRunning = 1,
};

struct DaemonConnection {
  std::shared_ptr<grpc::Channel> channel;
  DaemonOrigin origin = DaemonOrigin::kAlreadyRunning;
};

// What a caller needs of the daemon.
struct DaemonRequirements {
  std::string version;
  std::optional<bool> monitor;
  bool allow_daemon_start = true;
};

// What the daemon reports of itself.
struct DaemonStatus {
  std::string version;
  bool has_monitor = false;
  // The pinned cli version the daemon started under (empty: none); no
  // value when it does not know.
  std::optional<std::string> pinned_version;
};

// "version:{} monitor:{}".
std::string FormatDaemonStatus(const DaemonStatus& status);
// "version:{} monitor: {required|disabled|optional}".
std::string FormatDaemonRequirements(const DaemonRequirements& requirements);
bool Meets(const DaemonStatus& status, const DaemonRequirements& requirements);

// DaemonChannel()
//
// A channel to the running daemon: its unix socket when there is one, else
// its loopback port, whose calls then carry the daemon's token. Waits for
// the connection unless `wait_for_connection` is false.
std::shared_ptr<grpc::Channel> DaemonChannel(const config::Paths& paths,
                                             bool wait_for_connection = true);

// How long a daemon may take to answer its status call: a stopped (hung)
// daemon accepts connections but never answers.
inline constexpr std::chrono::milliseconds kDaemonStatusDeadline{1500};

// A daemon whose status call went past its deadline.
class DaemonNotAnswering : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// QueryDaemonStatus()
//
// The daemon's GetStatus, given up after `deadline`. Throws
// DaemonNotAnswering past the deadline, std::runtime_error for any other
// status but OK.
DaemonStatus QueryDaemonStatus(
    grpc::Channel& channel,
    std::chrono::milliseconds deadline = kDaemonStatusDeadline);

// PingDaemon()
//
// One Ping with `text`; returns the payload. Throws for any status but OK.
std::string PingDaemon(grpc::Channel& channel, const std::string& text);

// SendShutdownRequest()
//
// Asks the daemon of `paths` to stop, giving up at `deadline` (a stopped
// daemon never answers); false when the request failed.
bool SendShutdownRequest(const config::Paths& paths,
                         std::chrono::steady_clock::time_point deadline);

// StopDaemon()
//
// Asks the repository's running daemon to stop, launching none; throws
// std::runtime_error when the request fails.
void StopDaemon(const config::Paths& paths);

// GetChannel()
//
// The channel to the repository's daemon meeting `options`: the running
// one, or (when starting is allowed) a newly launched one, which replaces a
// running daemon that does not meet them.
DaemonConnection GetChannel(context::AppContext& context,
                            const Options& options);

// DaemonIsGone()
//
// Whether no process holds the daemon lock of `paths` any more: the daemon
// has ended. Never throws.
bool DaemonIsGone(const config::Paths& paths);

// WaitForDaemonGone()
//
// DaemonIsGone(), waiting up to a second for a daemon that is ending (its
// connections close a moment before its lock is released).
bool WaitForDaemonGone(const config::Paths& paths);

// DaemonWatch
//
// While it lives, asks the daemon of `paths` every second whether it still
// answers, as a command that waits on the daemon cannot tell a hung daemon
// from a busy one. A daemon that misses its status deadline twice running
// (the second time under the connect lock, so that no command is replacing
// it meanwhile) is killed: the calls waiting on it then fail, and Stop()
// says why.
//
//   DaemonWatch watch(context.paths);
//   try { ...calls... } catch (...) { if (watch.Stop()) ...hung...; }
class DaemonWatch {
 public:
  explicit DaemonWatch(std::shared_ptr<const config::Paths> paths);
  ~DaemonWatch();
  DaemonWatch(const DaemonWatch&) = delete;
  DaemonWatch& operator=(const DaemonWatch&) = delete;

  // Ends the watch; true when it killed the daemon for not answering.
  bool Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ConnectToDaemon()
//
// GetChannel(), and one Ping of a daemon it started.
DaemonConnection ConnectToDaemon(context::AppContext& context,
                                 const Options& options);

}  // namespace torvy::cli::process
