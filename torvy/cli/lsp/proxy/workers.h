// The bodies of the proxy's worker threads. Each runs until the context's
// shutdown flag is set; the server starts them through WrapWorkerFunction.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lsp/proxy/server_context.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace torvy::cli::lsp {

class LanguageServerState;
class LoginHandler;

inline constexpr std::chrono::seconds kKeepAliveInterval{30};
// How often the monitor asks the daemon for its status.
inline constexpr std::chrono::seconds kStatusPollInterval{1};
inline constexpr std::chrono::seconds kLintBufferSpacing{1};

// "receiver": reads the editor's messages into "inbound_messages". The end
// of input and "exit" request the shutdown; input that is not JSON ends the
// proxy with ShutdownWithError (-32700) carrying the previous message.
void ForwardReceivedMessagesFromLsp(ServerContext& context);

// "sender" and "diagnostics_sender": writes `channel` to the editor.
void WriteMessagesToLsp(ServerContext& context, Channel<MessagePtr>& channel);

// "request_worker": requests go to HandleRequestSafely(), whose failures
// become that request's error response; notifications go to
// HandleSingleNotification() with `state`. A notification whose handling
// throws is recorded and the exception rethrown. `login` serves the login
// requests; without it they are unknown methods.
void HandleRequests(const std::shared_ptr<ServerContext>& context,
                    const std::shared_ptr<LanguageServerState>& state,
                    LoginHandler* login = nullptr);

// The batching of "notification_worker": changed documents open at most one
// lint submission a second, a configuration change or a request to lint
// again opens one at once.
class LintSubmissionLoop {
 public:
  struct Hooks {
    // Opens a new submission; `config_changed` after a configuration change.
    std::function<void(bool config_changed)> start_new_buffer;
    std::function<std::chrono::steady_clock::time_point()> now;
  };

  LintSubmissionLoop(ServerContext& context,
                     std::optional<base::AbsolutePath> workspace, Hooks hooks);

  // One pass; waits at most kChangedUriReceiveLimit.
  void Pass();
  void Run();

  const std::vector<std::string>& pending_uris() const { return uris_; }

 private:
  ServerContext& context_;
  std::optional<base::AbsolutePath> workspace_;
  Hooks hooks_;
  std::vector<std::string> uris_;
  std::chrono::steady_clock::time_point buffer_started_;
};

// The keep-alive's interval and the server's early stop.
struct KeepAliveControl {
  std::chrono::steady_clock::duration interval = kKeepAliveInterval;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable cv;

  void Stop();
};

// "daemon_keep_alive_thread": pings the current daemon every interval. A
// failed ping is only logged: a daemon that is gone or hangs is the
// monitor's to handle.
void KeepDaemonAlive(ServerContext& context, KeepAliveControl& control);

// "daemon_status_monitor": asks the current daemon for its status every
// kStatusPollInterval. A daemon that does not answer within the status
// deadline while it still holds the repository is restarted (RestartDaemon);
// one that is gone ends the proxy with "torvy daemon is not running".
void MonitorDaemonStatus(ServerContext& context);

// "file_watcher" and "torvy_actions_worker": open their daemon stream and
// relay it until shutdown, opening it again on each restarted daemon.
void WatchDaemonFiles(ServerContext& context);
void WatchDaemonNotifications(ServerContext& context);

// "login_handler": sends the current login state and then every change of
// it to the editor as "$torvy/loginUpdate", once the editor is ready, until
// shutdown.
void PublishLoginState(ServerContext& context, LoginHandler& login);

}  // namespace torvy::cli::lsp
