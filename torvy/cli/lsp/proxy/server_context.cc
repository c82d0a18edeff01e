/*
 * Coordinates the threads of one editor connection: flags under mutexes with condition variables
 * hold and wake them, and one lock per stream keeps framed messages whole. An exception that
 * leaves a worker's body is recorded, reported to the editor and turned into a shutdown, which
 * wakes the sleepers and closes channels. A daemon restart swaps the gRPC channel while
 * GetDaemonClients() waits, so that clients built afterwards use the new one. Where locks nest,
 * the order is restart_mutex_, clients_mutex_, daemon_mutex_; another order can deadlock.
 */
#include "torvy/cli/lsp/proxy/server_context.h"

#include <istream>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lsp/json_access.h"
#include "torvy/cli/lsp/json_rpc.h"
#include "torvy/cli/lsp/log.h"
#include "torvy/cli/lsp/proxy/daemon_clients.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/process/options.h"

namespace torvy::cli::lsp {

namespace detail {
void LogChannelFull(std::string_view label) {
  LSP_LOG(warn, "Channel [label={}] is full.", label);
}
}  // namespace detail

ServerContext::ServerContext(std::shared_ptr<grpc::Channel> daemon_channel,
                             context::AppContext* app_context,
                             ServerOptions options, std::istream& input,
                             std::ostream& output)
    : input_(input),
      output_(output),
      daemon_channel_(std::move(daemon_channel)),
      app_context_(app_context),
      options_(options) {}

void ServerContext::RequestShutdown() {
  {
    // The flag is atomic, yet it is set under the mutex: otherwise a waiter that had just found it
    // false, but was not yet asleep, would miss the notification.
    std::lock_guard lock(shutdown_mutex_);
    shutdown_requested_.exchange(true);
  }
  shutdown_cv_.notify_all();
  // A wait for the editor's readiness ends too: an editor that went away
  // before it was ready would hold the proxy's exit for the whole limit.
  { std::lock_guard lock(handlers_ready_mutex_); }
  // WaitForInitialized() tests the shutdown flag under handlers_ready_mutex_, not shutdown_mutex_.
  // Taking that mutex for a moment ensures that a waiter either sees the flag or is already asleep
  // and gets this wake-up.
  handlers_ready_cv_.notify_all();
  // Closed after the flag is set, so a thread woken by a closed channel already finds
  // shutdown_requested() true.
  inbound_messages.Close();
  outbound_messages.Close();
  outbound_diagnostic_messages.Close();
  initialized_event.Close();
}

bool ServerContext::WaitForShutdown(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(shutdown_mutex_);
  return shutdown_cv_.wait_until(lock, deadline,
                                 [&] { return shutdown_requested_.load(); });
}

void ServerContext::WaitForShutdown() {
  std::unique_lock lock(shutdown_mutex_);
  shutdown_cv_.wait(lock, [&] { return shutdown_requested_.load(); });
}

void ServerContext::WaitForInitialized() {
  {
    // The scope releases the lock before SetHandlersReady(), which takes the same non-recursive
    // mutex.
    std::unique_lock lock(handlers_ready_mutex_);
    handlers_ready_cv_.wait_until(
        lock, std::chrono::steady_clock::now() + kHandlersReadyLimit,
        [&] { return handlers_ready_.load() || shutdown_requested_.load(); });
  }
  // After a shutdown the editor never said it was ready.
  if (!shutdown_requested_.load()) SetHandlersReady();
}

void ServerContext::SetHandlersReady() {
  {
    std::lock_guard lock(handlers_ready_mutex_);
    handlers_ready_.exchange(true);
  }
  handlers_ready_cv_.notify_all();
}

std::shared_ptr<DaemonClients> ServerContext::GetDaemonClients() {
  std::lock_guard building(clients_mutex_);
  std::shared_ptr<grpc::Channel> channel;
  {
    std::unique_lock lock(daemon_mutex_);
    // Waiting releases daemon_mutex_ but keeps clients_mutex_, so further builders queue behind
    // this one. The lock is dropped before the build, which lets RestartDaemon() begin while a
    // build hangs on the old daemon.
    daemon_cv_.wait(lock, [&] { return !daemon_restarting_; });
    channel = daemon_channel_;
  }
  if (clients_factory_) return clients_factory_();
  if (app_context_ == nullptr) {
    throw std::logic_error("daemon clients need an application context");
  }
  return std::make_shared<DaemonClients>(*app_context_, std::move(channel),
                                         options_);
}

std::shared_ptr<grpc::Channel> ServerContext::daemon_channel() const {
  std::lock_guard lock(daemon_mutex_);
  return daemon_channel_;
}

uint64_t ServerContext::daemon_generation() const {
  std::lock_guard lock(daemon_mutex_);
  return daemon_generation_;
}

bool ServerContext::RestartDaemon() {
  std::lock_guard one_at_a_time(restart_mutex_);
  DaemonRestarter restarter = daemon_restarter_;
  if (!restarter) {
    // Returns before the generation changes, as no restart has begun.
    if (app_context_ == nullptr || !app_context_->paths) return false;
    restarter = [app = app_context_]() -> std::shared_ptr<grpc::Channel> {
      // The null ends in a false result with the old channel kept, but the generation has already
      // moved, say from 4 to 5.
      if (process::DaemonIsGone(*app->paths)) return nullptr;
      // The command line's restart: it asks the daemon once more, ends it
      // and launches another.
      return process::ConnectToDaemon(*app, process::Options()).channel;
    };
  }
  {
    std::lock_guard lock(daemon_mutex_);
    ++daemon_generation_;
    daemon_restarting_ = true;
  }
  std::shared_ptr<grpc::Channel> channel;
  try {
    // Runs without daemon_mutex_, so daemon_channel() and daemon_generation() still answer during
    // a slow restart.
    channel = restarter();
  } catch (...) {
    {
      // Without this reset, GetDaemonClients() would wait forever after a failed restart.
      std::lock_guard lock(daemon_mutex_);
      daemon_restarting_ = false;
    }
    daemon_cv_.notify_all();
    throw;
  }
  {
    std::lock_guard lock(daemon_mutex_);
    if (channel) daemon_channel_ = channel;
    daemon_restarting_ = false;
  }
  daemon_cv_.notify_all();
  if (!channel) return false;
  LSP_LOG(info, "Restarted the daemon that did not answer");
  // The new daemon sees the proxy's session, as the first one did.
  if (!clients_factory_ && app_context_ != nullptr) {
    // Needs daemon_restarting_ cleared and daemon_mutex_ free, or it would block on this very
    // thread. Declared before the lock, `session` is destroyed after it, holding the replaced
    // clients by then. If the build throws, the new channel stays in place.
    std::shared_ptr<DaemonClients> session = GetDaemonClients();
    std::lock_guard lock(daemon_mutex_);
    // The one it replaces is released outside the lock.
    restarted_session_.swap(session);
  }
  return true;
}

void ServerContext::RecordWorkerException(std::exception_ptr exception) {
  std::lock_guard lock(failure_mutex_);
  worker_exception_ = std::move(exception);
}

std::exception_ptr ServerContext::worker_exception() const {
  std::lock_guard lock(failure_mutex_);
  return worker_exception_;
}

void ServerContext::SetFailedMessage(const Message& message) {
  std::lock_guard lock(failure_mutex_);
  failed_message_ = message;
}

std::optional<Message> ServerContext::failed_message() const {
  std::lock_guard lock(failure_mutex_);
  return failed_message_;
}

void ServerContext::Write(const Message& message) {
  // Held for the whole frame, so messages from two threads cannot interleave.
  std::lock_guard lock(output_mutex_);
  WriteMessage(message, output_);
}

void ServerContext::ReadInto(Message& message) {
  // Separate from the output lock: a read blocked on a silent editor does not hold up writers.
  std::lock_guard lock(input_mutex_);
  Read(message, input_);
}

void ReportError(ServerContext& context, int32_t code, std::string_view text,
                 std::optional<Message> failed_message) {
  if (failed_message) {
    // Logged before the message is moved into the error data below.
    LSP_LOG(err, "Message processing failed: {}: {}", text,
            DumpForLog(*failed_message));
  } else {
    LSP_LOG(err, "Message processing failed: {}", text);
  }
  nlohmann::json data = ErrorData{.failed_message = std::move(failed_message)};
  // nlohmann's default dump() throws on invalid UTF-8, and exception texts may contain any bytes.
  const ResponseError error{.code = code,
                            .message = EscapeInvalidUtf8(text),
                            .data = std::move(data)};
  try {
    context.Write(MakeNotification(
        {.method = "$torvy/log.Error", .params = nlohmann::json(error)}));
  } catch (const std::exception& e) {
    // The editor may be gone; the shutdown must happen all the same.
    LSP_LOG(err, "Could not report the failure to the editor: {}", e.what());
  }
}

void ShutdownWithError(ServerContext& context, int32_t code,
                       std::string_view text,
                       std::optional<Message> failed_message) {
  // Reporting comes first, so that the editor's message is written before this call wakes the
  // threads waiting for shutdown.
  ReportError(context, code, text, std::move(failed_message));
  context.RequestShutdown();
}

void WrapWorkerFunction(std::string_view name,
                        const std::shared_ptr<ServerContext>& context,
                        const std::function<void()>& body) {
  try {
    // A normal return requests no shutdown; the other workers carry on.
    body();
  } catch (const base::UserException& e) {
    LSP_LOG(err, "User exception in the {} thread: {}", name, e.what());
    // Recorded before the shutdown, so a thread woken by it can already read worker_exception().
    context->RecordWorkerException(std::current_exception());
    ShutdownWithError(*context, kUserError, e.what(),
                      context->failed_message());
  } catch (const std::exception& e) {
    LSP_LOG(err, "Internal exception in the {} thread: {}", name, e.what());
    context->RecordWorkerException(std::current_exception());
    ShutdownWithError(*context, kInternalError, e.what(),
                      context->failed_message());
  } catch (...) {
    context->RecordWorkerException(std::current_exception());
    ShutdownWithError(*context, kInternalError, "Unexpected exception type");
  }
}

}  // namespace torvy::cli::lsp
