// The state that every thread of one editor connection shares: the editor's
// streams with their locks, the channels between the threads, the flags that
// start and stop them, the daemon connection and the record of a failure.
// ShutdownWithError and WrapWorkerFunction are how any failure ends the
// connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "torvy/cli/lsp/proxy/channel.h"
#include "torvy/cli/lsp/proxy/work_done_progress.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::lsp {

class DaemonClients;

// One JSON-RPC message, shared between threads and never copied.
using Message = nlohmann::json;
using MessagePtr = std::shared_ptr<Message>;

// The options of `lsp-proxy`.
struct ServerOptions {
  // Concurrent lint jobs of the proxy's sessions; the client's default when
  // unset.
  std::optional<uint32_t> jobs;
};

// The editor's "initializationOptions".
struct InitializationOptions {
  std::string version;
  std::optional<std::string> client_type;
  std::optional<std::string> client_description;
  std::optional<std::string> client_version;
  // The editor's "capabilities.window.workDoneProgress".
  bool work_done_progress = false;
  // Whether the editor sent a "version": Torvy's own extensions always do,
  // an editor set up by hand need not.
  bool version_given = false;
};

inline constexpr size_t kMessageChannelCapacity = 128;
inline constexpr std::chrono::seconds kMessageReceiveLimit{1};
inline constexpr std::chrono::milliseconds kChangedUriReceiveLimit{500};
inline constexpr std::chrono::seconds kHandlersReadyLimit{10};

// The answer to a request whose daemon hung and was replaced under it.
inline constexpr std::string_view kDaemonRestartedText =
    "The Torvy daemon did not answer; it was restarted";

class ServerContext {
 public:
  // Builds the daemon clients of GetDaemonClients(); the default builds a
  // real DaemonClients over the context's channel.
  using ClientsFactory = std::function<std::shared_ptr<DaemonClients>()>;
  // Replaces a daemon that does not answer and returns the channel to the
  // new one; returns null when no daemon holds the repository any more.
  using DaemonRestarter = std::function<std::shared_ptr<grpc::Channel>()>;

  // `input` and `output` are the editor's streams and must outlive the
  // context; `app_context` may be null where nothing needs it.
  ServerContext(std::shared_ptr<grpc::Channel> daemon_channel,
                context::AppContext* app_context, ServerOptions options,
                std::istream& input, std::ostream& output);
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  // Sets the shutdown flag, wakes its sleepers and closes the three message
  // channels and "initialized_event"; "changed_uri" and
  // "config_updated_event" stay open. Repeating it changes nothing.
  void RequestShutdown();
  bool shutdown_requested() const { return shutdown_requested_; }
  // Blocks until RequestShutdown(), or until `deadline`; returns the flag.
  bool WaitForShutdown(std::chrono::steady_clock::time_point deadline);
  void WaitForShutdown();

  // Returns once the editor is ready for notifications: at once when the
  // flag is set, else after at most kHandlersReadyLimit, after which the
  // flag counts as set for every caller. A shutdown ends the wait at once
  // and leaves the flag as it is.
  void WaitForInitialized();
  void SetHandlersReady();
  bool handlers_ready() const { return handlers_ready_; }

  // A new bundle of daemon clients with its own lint session, over the
  // current channel (waiting out a restart); callers build theirs one at a
  // time.
  std::shared_ptr<DaemonClients> GetDaemonClients();
  void set_clients_factory(ClientsFactory factory) {
    clients_factory_ = std::move(factory);
  }

  // RestartDaemon()
  //
  // Replaces the daemon that does not answer through the restarter (the
  // command line's own restart by default) and makes its channel the
  // current one. The generation counts up as the restart begins, so that a
  // call that fails because the old daemon was ended sees it changed.
  // Returns false, keeping the channel, when no daemon holds the
  // repository; throws what the restarter throws.
  bool RestartDaemon();
  void set_daemon_restarter(DaemonRestarter restarter) {
    daemon_restarter_ = std::move(restarter);
  }
  // Counts the restarts begun; streams and calls opened under an older one
  // went to a daemon that was ended.
  uint64_t daemon_generation() const;

  // Records a worker's failure; a later one replaces an earlier one.
  void RecordWorkerException(std::exception_ptr exception);
  std::exception_ptr worker_exception() const;
  void SetFailedMessage(const Message& message);
  std::optional<Message> failed_message() const;

  // Writes one framed message under the output lock.
  void Write(const Message& message);
  // Reads one framed message under the input lock; throws what Read() does.
  void ReadInto(Message& message);

  InitializationOptions initialization_options;
  bool is_vscode = false;

  Channel<MessagePtr> inbound_messages{"inbound_messages",
                                       kMessageChannelCapacity};
  Channel<MessagePtr> outbound_messages{"outbound_messages",
                                        kMessageChannelCapacity};
  Channel<MessagePtr> outbound_diagnostic_messages{
      "outbound_diagnostic_messages", kMessageChannelCapacity};
  Channel<std::string> changed_uris{"changed_uri", kMessageChannelCapacity};
  Channel<bool> initialized_event{"initialized_event", 1};
  Channel<bool> config_updated_event{"config_updated_event", 1};
  // Set by a request to lint again, cleared by the notification worker.
  std::atomic<bool> resubmission_requested{false};
  // Lint progress for editors other than Torvy's own extensions.
  WorkDoneProgress work_done_progress{[this](nlohmann::json message) {
    outbound_messages.TrySend(std::make_shared<Message>(std::move(message)));
  }};
  // The editor's `shutdown` request arrived; later requests are refused.
  std::atomic<bool> shutdown_received{false};
  // The editor sent `exit` without `shutdown` first: the proxy exits 1.
  std::atomic<bool> exit_without_shutdown{false};

  // The channel of the current daemon (the old one until a restart ends).
  std::shared_ptr<grpc::Channel> daemon_channel() const;
  context::AppContext* app_context() const { return app_context_; }
  const ServerOptions& options() const { return options_; }

 private:
  std::istream& input_;
  std::ostream& output_;
  std::mutex input_mutex_;
  std::mutex output_mutex_;
  std::atomic<bool> shutdown_requested_{false};
  std::mutex shutdown_mutex_;
  std::condition_variable shutdown_cv_;
  std::atomic<bool> handlers_ready_{false};
  std::mutex handlers_ready_mutex_;
  std::condition_variable handlers_ready_cv_;
  // Held while clients are built; never while the channel is replaced, as
  // a build waits on the daemon that the restart ends.
  std::mutex clients_mutex_;
  mutable std::mutex daemon_mutex_;
  std::condition_variable daemon_cv_;
  std::shared_ptr<grpc::Channel> daemon_channel_;
  uint64_t daemon_generation_ = 0;
  bool daemon_restarting_ = false;
  // One restart at a time.
  std::mutex restart_mutex_;
  DaemonRestarter daemon_restarter_;
  // The restarted daemon's lint session of the proxy, open until the end.
  std::shared_ptr<DaemonClients> restarted_session_;
  context::AppContext* app_context_;
  ServerOptions options_;
  ClientsFactory clients_factory_;
  // Two workers can fail at about the same time.
  mutable std::mutex failure_mutex_;
  std::exception_ptr worker_exception_;
  std::optional<Message> failed_message_;
};

// ReportError()
//
// Logs the failure and writes "$torvy/log.Error" with `code`, `text` and the
// failed message (if any) straight to the editor's output, bypassing the
// channels. Invalid UTF-8 in `text` is escaped.
void ReportError(ServerContext& context, int32_t code, std::string_view text,
                 std::optional<Message> failed_message = std::nullopt);

// ShutdownWithError()
//
// ReportError(), then requests the shutdown.
void ShutdownWithError(ServerContext& context, int32_t code,
                       std::string_view text,
                       std::optional<Message> failed_message = std::nullopt);

// WrapWorkerFunction()
//
// Runs `body`; an exception that leaves it is logged, recorded in the context
// and turned into ShutdownWithError (5001 for a user-level failure, -32603
// otherwise). Never throws.
void WrapWorkerFunction(std::string_view name,
                        const std::shared_ptr<ServerContext>& context,
                        const std::function<void()>& body);

}  // namespace torvy::cli::lsp
