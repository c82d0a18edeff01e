/*
 * Holds the loops that carry the proxy's work. Editor messages are read, checked and queued by one
 * loop, handled by a second, and the answers written by a third; further loops start lint rounds,
 * keep the daemon alive, check on it, follow its event streams and publish the login state. They
 * meet in the shared ServerContext through its channels and flags. Waits are bounded or end at
 * shutdown, so a requested shutdown stops them.
 */
#include "torvy/cli/lsp/proxy/workers.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <stdexcept>
#include <string_view>
#include <utility>

#include "torvy/cli/actions/proto/v1/service.grpc.pb.h"
#include "torvy/cli/files/proto/v1/service.grpc.pb.h"
#include "torvy/cli/lsp/json_access.h"
#include "torvy/cli/lsp/json_rpc.h"
#include "torvy/cli/lsp/log.h"
#include "torvy/cli/lsp/proxy/daemon_clients.h"
#include "torvy/cli/lsp/proxy/daemon_stubs.h"
#include "torvy/cli/lsp/proxy/event_streams.h"
#include "torvy/cli/lsp/proxy/handler_context.h"
#include "torvy/cli/lsp/proxy/login_handler.h"
#include "torvy/cli/lsp/proxy/notification_handler.h"
#include "torvy/cli/lsp/proxy/request_handler.h"
#include "torvy/cli/lsp/uri.h"
#include "torvy/cli/process/connection.h"

namespace torvy::cli::lsp {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// How often the waits that only a flag can end look at the shutdown flag.
constexpr std::chrono::milliseconds kWorkerFlagPoll{200};

// Looks at which members are present, not at their types: a message with \"id\": null is still a
// request. EnvelopeFault judges the types later.
bool IsRequest(const json& message) {
  return message.is_object() && message.contains("jsonrpc") &&
         message.contains("id") && message.contains("method");
}

bool IsNotification(const json& message) {
  return message.is_object() && message.contains("jsonrpc") &&
         message.contains("method") && !message.contains("id");
}

bool HasMethod(const json& message, std::string_view method) {
  if (!message.is_object()) return false;
  auto it = message.find("method");
  return it != message.end() && it->is_string() &&
         it->get_ref<const std::string&>() == method;
}

// The " id={}" and " method={}" parts of a traffic log line.
std::pair<std::string, std::string> TrafficParts(const json& message) {
  std::pair<std::string, std::string> parts;
  if (!message.is_object()) return parts;
  if (auto id = message.find("id"); id != message.end()) {
    parts.first = " id=" + DumpForLog(*id);
  }
  if (auto method = message.find("method"); method != message.end()) {
    parts.second =
        " method=" + (method->is_string() ? method->get<std::string>()
                                          : DumpForLog(*method));
  }
  return parts;
}

// Ends the receiver: orderly at the end of input, with an error report for
// input that cannot be read as messages. Returns whether the receiver can go
// on: a whole frame that is not JSON leaves the next one readable.
bool HandleReceiveFailure(ServerContext& context, const std::exception& e) {
  // The end of input is the normal way for a connection to close, so it is logged at debug level
  // and no error goes to the editor.
  if (dynamic_cast<const JsonRpcEndOfStream*>(&e) != nullptr) {
    LSP_LOG(debug, "LSP connection got closed. Shutting down: {}", e.what());
    context.RequestShutdown();
    return false;
  }
  if (const auto* framing = dynamic_cast<const JsonRpcFramingError*>(&e)) {
    LSP_LOG(err, "Failed to parse message: {}", e.what());
    // Resumable means that the broken frame was consumed whole, so the error is reported and the
    // receiver reads on with the next frame.
    if (framing->resumable()) {
      ReportError(context, kParseError, e.what(), Message(framing->received()));
      return true;
    }
    ShutdownWithError(context, kParseError, e.what(),
                      Message(framing->received()));
    return false;
  }
  // The bare throw passes on the exception being handled, so this function may be called only from
  // inside a catch block.
  if (dynamic_cast<const std::runtime_error*>(&e) == nullptr) throw;
  // A stream that fails leaves no way to find the next message.
  LSP_LOG(err, "Failed to parse message: {}", e.what());
  ShutdownWithError(context, kParseError, e.what());
  return false;
}

// An error answer to a request that the workers cannot take, with its id as
// the editor sent it.
void RefuseRequest(ServerContext& context, const json& id, int32_t code,
                   const std::string& text) {
  LSP_LOG(warn, "Refused request {}: {}", DumpForLog(id), text);
  context.outbound_messages.TrySend(std::make_shared<Message>(
      json{{"jsonrpc", "2.0"},
           {"id", id},
           {"error", {{"code", code}, {"message", text}, {"data", nullptr}}}}));
}

// Why the envelope of a request or notification cannot be handled, empty
// when it can.
std::optional<std::string> EnvelopeFault(const json& message) {
  // The callers have already found \"method\" in the message. Indexing a const JSON object needs
  // that, as a missing key is not allowed there.
  const json& method = message["method"];
  if (!method.is_string()) {
    return "invalid request: method is not a string: " + DumpForLog(method);
  }
  if (auto id = message.find("id"); id != message.end()) {
    try {
      // Called just for its exception: GetId throws for an id it cannot represent, and its result
      // is not needed.
      std::ignore = GetId(message);
    } catch (const std::exception&) {
      return "invalid request: unsupported id: " + DumpForLog(*id);
    }
  }
  return std::nullopt;
}

}  // namespace

// Sorts each message by checks whose order matters: first a faulty envelope, then \"exit\", then
// anything that follows a shutdown request, then \"initialized\". What remains is queued for
// HandleRequests, or offered to the work-done progress as an answer.
void ForwardReceivedMessagesFromLsp(ServerContext& context) {
  while (!context.shutdown_requested()) {
    // A new object for each turn, since the queue keeps the pointer after this loop has moved on.
    auto message = std::make_shared<Message>();
    try {
      context.ReadInto(*message);
    } catch (const std::exception& e) {
      // The input gives up at shutdown: not the editor's doing.
      if (context.shutdown_requested()) return;
      if (HandleReceiveFailure(context, e)) continue;
      return;
    }
    const auto [id, method] = TrafficParts(*message);
    LSP_LOG(debug, "RX: {}{}", id, method);

    const bool request = IsRequest(*message);
    const bool notification = IsNotification(*message);
    if (request || notification) {
      if (std::optional<std::string> fault = EnvelopeFault(*message)) {
        if (request) {
          const json& raw_id = (*message)["id"];
          RefuseRequest(
              context,
              raw_id.is_number() || raw_id.is_string() ? raw_id : json(nullptr),
              kInvalidRequest, *fault);
        } else {
          LSP_LOG(err, "Dropped a notification: {}: {}", *fault,
                  DumpForLog(*message));
        }
        continue;
      }
    }
    // Must come before the check for shutdown_received. An \"exit\" normally follows \"shutdown\"
    // and would otherwise be dropped as a late notification, leaving the proxy running.
    if (notification && HasMethod(*message, "exit")) {
      if (!context.shutdown_received) context.exit_without_shutdown = true;
      context.RequestShutdown();
      return;
    }
    // The flag is set further down, after this check, so the first \"shutdown\" passes and a
    // second one is refused.
    if (context.shutdown_received && (request || notification)) {
      if (request) {
        RefuseRequest(context, (*message)["id"], kInvalidRequest,
                      "invalid request: the server is shutting down");
      } else {
        LSP_LOG(debug, "Dropped a notification after shutdown: {}", method);
      }
      continue;
    }
    if (HasMethod(*message, "initialized")) {
      // A second one must not hold up every later message.
      if (context.initialized_event.size() > 0) {
        detail::LogChannelFull(context.initialized_event.label());
      } else {
        context.initialized_event.TrySend(true);
      }
      continue;
    }
    if (request && HasMethod(*message, "shutdown")) {
      // The message is not consumed here. It goes on to the queue so that the editor still gets
      // its answer.
      context.shutdown_received = true;
    }
    if (request || notification) {
      context.inbound_messages.TrySend(std::move(message));
      continue;
    }
    // Just the answer to the pending create request is taken. Other messages without a method end
    // in the log.
    if (context.work_done_progress.TakeResponse(*message)) continue;
    LSP_LOG(debug, "Received a message of unsupported type: {}",
            DumpForLog(*message));
  }
}

// The bounded wait brings the loop back to the shutdown flag even when nothing is sent.
void WriteMessagesToLsp(ServerContext& context, Channel<MessagePtr>& channel) {
  while (!context.shutdown_requested()) {
    std::optional<MessagePtr> message = channel.Receive(kMessageReceiveLimit);
    if (!message) continue;
    const auto [id, method] = TrafficParts(**message);
    LSP_LOG(debug, "  TX: {}{}", id, method);
    context.Write(**message);
  }
}

// Takes the queued messages one at a time on this thread, while the handlers may move longer work
// to the pool. A request gets its response queued before the next message is taken.
void HandleRequests(const std::shared_ptr<ServerContext>& shared,
                    const std::shared_ptr<LanguageServerState>& state,
                    LoginHandler* login) {
  ServerContext& context = *shared;
  // Declared before the handler context, so that it outlives every use.
  BackgroundPool pool(kRequestWorkerPoolSize);
  HandlerContext handlers{.server = shared,
                          .state = state,
                          .pool = pool,
                          .refresh_login_state = {},
                          .login = login};
  // Without a login handler the function stays empty. Otherwise it holds a plain pointer, so the
  // login handler must outlive the handlers and their pool tasks.
  if (login != nullptr) {
    handlers.refresh_login_state = [login] { login->RefreshState(); };
  }
  while (!context.shutdown_requested()) {
    std::optional<MessagePtr> message =
        context.inbound_messages.Receive(kMessageReceiveLimit);
    if (!message) continue;
    const Message& received = **message;
    try {
      if (IsRequest(received)) {
        Response response =
            HandleRequestSafely(handlers, received.get<Request>());
        context.outbound_messages.TrySend(
            std::make_shared<Message>(MakeResponse(std::move(response))));
      } else if (IsNotification(received)) {
        // Editors race their notifications (a change to a document just
        // closed): one that cannot be applied is the editor's, not fatal.
        try {
          // The conversion to Notification happens inside the inner try as well, so malformed
          // params drop the one notification and do not end the loop.
          HandleSingleNotification(handlers, received.get<Notification>());
        } catch (const std::exception& e) {
          LSP_LOG(err, "Dropped notification {}: {}: {}",
                  GetMethod(received).value_or(""), e.what(),
                  DumpForLog(received));
        }
      } else {
        LSP_LOG(err, "Message of unsupported type: {}", DumpForLog(received));
      }
    } catch (...) {
      // Keeps the message that was being handled, so that whoever deals with the exception can
      // tell which one it was.
      context.SetFailedMessage(received);
      throw;
    }
  }
}

// Fills in the missing hooks and starts the first round at once, on the constructing thread. What
// the start hook uses must therefore be ready before construction.
LintSubmissionLoop::LintSubmissionLoop(
    ServerContext& context, std::optional<base::AbsolutePath> workspace,
    Hooks hooks)
    : context_(context),
      workspace_(std::move(workspace)),
      hooks_(std::move(hooks)) {
  if (!hooks_.now) hooks_.now = [] { return Clock::now(); };
  if (!hooks_.start_new_buffer) {
    hooks_.start_new_buffer = [](bool config_changed) {
      LSP_LOG(debug, "New lint submission (configuration changed: {})",
              config_changed);
    };
  }
  hooks_.start_new_buffer(false);
  buffer_started_ = hooks_.now();
}

// One turn of the loop. A round starts for a changed configuration, for a requested resubmission,
// or for a changed workspace file once enough time has passed since the last start.
void LintSubmissionLoop::Pass() {
  if (context_.config_updated_event.Receive(std::chrono::seconds(0))) {
    // Returns without clearing uris_ or moving buffer_started_, so file changes already collected
    // still get their own round.
    hooks_.start_new_buffer(true);
    return;
  }
  if (auto uri = context_.changed_uris.Receive(kChangedUriReceiveLimit)) {
    uris_.push_back(std::move(*uri));
    // After the first change the rest is drained without waiting, so a burst of changes leads to
    // one round.
    while (auto more = context_.changed_uris.Receive(std::chrono::seconds(0))) {
      uris_.push_back(std::move(*more));
    }
  }
  // Read after the wait above, so that the time spent waiting counts towards the spacing.
  const Clock::time_point now = hooks_.now();
  bool in_workspace = false;
  // Without a workspace no changed file can start a round, but resubmission and configuration
  // changes still do.
  if (workspace_) {
    for (const std::string& uri : uris_) {
      if (UriIsInWorkspace(*workspace_, uri)) {
        in_workspace = true;
        break;
      }
    }
  }
  // The flag is read and cleared in one step, so a request made meanwhile is kept for the next
  // pass. It bypasses the spacing. A file change that comes too early stays in uris_, and a later
  // pass starts its round even if no further change arrives.
  if (context_.resubmission_requested.exchange(false) ||
      (now - buffer_started_ >= kLintBufferSpacing && in_workspace)) {
    hooks_.start_new_buffer(false);
    uris_.clear();
    buffer_started_ = now;
  }
}

void LintSubmissionLoop::Run() {
  while (!context_.shutdown_requested()) Pass();
}

void KeepAliveControl::Stop() {
  {
    std::lock_guard lock(mutex);
    // Set under the mutex so that the change cannot fall between the waiter's check and its wait,
    // where the notification would be lost.
    stop.exchange(true);
  }
  cv.notify_one();
}

void KeepDaemonAlive(ServerContext& context, KeepAliveControl& control) {
  while (true) {
    // Fixed once for each ping, so the short waits below do not postpone it. With an interval of 1
    // second the thread wakes about every 200 ms and pings after the fifth wake-up.
    const Clock::time_point deadline = Clock::now() + control.interval;
    {
      std::unique_lock lock(control.mutex);
      // The shutdown flag has no wake-up of its own here; looking at it
      // often keeps the proxy's exit from waiting a whole interval.
      while (!control.stop && !context.shutdown_requested() &&
             Clock::now() < deadline) {
        control.cv.wait_until(
            lock, std::min(deadline, Clock::now() + kWorkerFlagPoll));
      }
    }
    if (control.stop || context.shutdown_requested()) return;
    const std::shared_ptr<grpc::Channel> channel = context.daemon_channel();
    // With no channel this ping is skipped and the loop tries again after another interval.
    if (!channel) continue;
    try {
      process::PingDaemon(*channel, "");
    } catch (const std::exception& e) {
      // A failed ping is just logged. Deciding that the daemon is gone is left to
      // MonitorDaemonStatus.
      LSP_LOG(warn, "The keep-alive ping failed: {}", e.what());
    }
  }
}

// Polls the daemon between waits that shutdown cuts short. An answer means another wait, an
// unanswered call may lead to a restart, and any other failure ends the proxy.
void MonitorDaemonStatus(ServerContext& context) {
  while (!context.WaitForShutdown(Clock::now() + kStatusPollInterval)) {
    const std::shared_ptr<grpc::Channel> channel = context.daemon_channel();
    if (!channel) return;
    bool hung = false;
    try {
      process::QueryDaemonStatus(*channel);
      continue;
    } catch (const process::DaemonNotAnswering& e) {
      LSP_LOG(warn, "{}", e.what());
      // Marked just for this exception type, which must be caught before the general one. Other
      // failures never lead to a restart.
      hung = true;
    } catch (const std::exception& e) {
      LSP_LOG(warn, "The daemon's status call failed: {}", e.what());
    }
    // A call that fails while the proxy is shutting down must not be reported as a dead daemon.
    if (context.shutdown_requested()) return;
    // A stopped daemon and one that is gone both leave the call unanswered;
    // only the first still holds the repository.
    if (hung && context.RestartDaemon()) continue;
    // Reached when the failure was not a hang, or when RestartDaemon did not replace the daemon.
    ShutdownWithError(context, kInternalError, "torvy daemon is not running");
    return;
  }
}

// Keeps one file event stream open at a time. When its handler returns, the loop fetches the
// clients again, so after a restart the next stream goes to the new daemon.
void WatchDaemonFiles(ServerContext& context) {
  while (!context.shutdown_requested()) {
    // Taken before the clients: a restart that begins meanwhile ends this
    // stream too.
    const uint64_t generation = context.daemon_generation();
    std::shared_ptr<DaemonClients> clients = context.GetDaemonClients();
    // gRPC does not allow a client context to be reused, so each stream gets its own. It is
    // declared before the reader because it has to outlive it.
    grpc::ClientContext call;
    auto reader = clients->stubs().files->WatchFiles(
        &call, files::proto::v1::WatchFilesRequest());
    HandleFileWatcherEvents(context, call, *reader, generation);
  }
}

void WatchDaemonNotifications(ServerContext& context) {
  while (!context.shutdown_requested()) {
    // Taken before the clients for the same reason as in WatchDaemonFiles: a restart in between
    // must not go unnoticed by this stream.
    const uint64_t generation = context.daemon_generation();
    std::shared_ptr<DaemonClients> clients = context.GetDaemonClients();
    grpc::ClientContext call;
    actions::proto::v1::GetNotificationsStreamRequest request;
    request.set_client(cli::proto::v1::CLIENT_TYPE_LSP_PROXY);
    request.set_policy(cli::proto::v1::NOTIFICATION_POLICY_ALL);
    auto reader =
        clients->stubs().actions->GetNotificationsStream(&call, request);
    HandleActions(context, call, *reader, generation);
  }
}

void PublishLoginState(ServerContext& context, LoginHandler& login) {
  LoginHandler::Subscriber subscriber = [&context](const LoginState& state) {
    // Holds the notification back until the editor has reported itself initialized. The wait
    // happens on the thread that calls the subscriber.
    context.WaitForInitialized();
    context.outbound_messages.TrySend(std::make_shared<Message>(
        MakeNotification({.method = "$torvy/loginUpdate",
                          .params = LoginUpdateParams(state)})));
  };
  // Subscribing before sending the current state means that a change in between is not missed,
  // though the editor may then get the same state twice.
  const std::function<void()> unsubscribe = login.AddSubscriber(&subscriber);
  // The editor learns the state it starts with.
  subscriber(login.state());
  // The subscriber is registered by address and lives on this stack, so the function must stay
  // here until shutdown and unsubscribe before it returns.
  context.WaitForShutdown();
  unsubscribe();
}

}  // namespace torvy::cli::lsp
