/*
 * Runs one editor connection from the `initialize` request to the end of its worker threads.
 * Serve() first does the handshake on the calling thread, reading and answering directly, and then
 * starts ten workers that share one ServerContext and talk through its channels and events. It
 * joins them all before it returns, so they may refer to its local variables. EditorInput lets a
 * reader that waits for the editor notice a shutdown, and ReserveEditorOutput() keeps the protocol
 * stream apart from ordinary prints to standard output.
 */
#include "torvy/cli/lsp/proxy/server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <system_error>
#include <utility>

#include "torvy/base/version/release.h"
#include "torvy/base/version/version.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lsp/json_access.h"
#include "torvy/cli/lsp/json_rpc.h"
#include "torvy/cli/lsp/language_server_state.h"
#include "torvy/cli/lsp/log.h"
#include "torvy/cli/lsp/proxy/daemon_clients.h"
#include "torvy/cli/lsp/proxy/login_handler.h"
#include "torvy/cli/lsp/proxy/submission_buffer.h"
#include "torvy/cli/telemetry/telemetry.h"

namespace torvy::cli::lsp {
namespace {

using json = nlohmann::json;

// Longest wait for the editor's initialized event before the remaining workers are started; they
// start in either case.
constexpr std::chrono::seconds kInitializedWait{1};
// How often a reader waiting for the editor looks at the stop condition, ms.
constexpr int kInputStopPoll = 200;

std::string EnvOrEmpty(const char* name) {
  // std::getenv() returns null for an unset variable, and a std::string must not be built from
  // null.
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Holds the stream set by ReserveEditorOutput(), or null while nothing is reserved. The
// function-local static is ready at the first call, whatever the initialization order of other
// files.
std::ostream*& EditorOutputSlot() {
  static std::ostream* slot = nullptr;
  return slot;
}

// Requires an id, so an `initialize` sent as a notification is refused: there would be nothing to
// answer. The method is checked to be a string before get_ref(), which throws on another type.
bool IsInitializeRequest(const json& message) {
  if (!message.is_object() || !message.contains("jsonrpc") ||
      !message.contains("id")) {
    return false;
  }
  auto method = message.find("method");
  return method != message.end() && method->is_string() &&
         method->get_ref<const std::string&>() == "initialize";
}

}  // namespace

base::Version MinimumExtensionVersion() {
  return base::Version(3, 2, 0, base::Prerelease::kRc, 2);
}

json ToJson(const InitializeResult& result) {
  json experimental = {{"mixpanelId", result.mixpanel_id},
                       {"telemetryMetadata",
                        {{"remoteName", result.remote_name},
                         {"remoteUrl", result.remote_url},
                         {"organization", result.organization},
                         {"repository", result.repository},
                         {"userName", result.user_name},
                         {"userEmail", result.user_email}}},
                       {"torvyLauncherVersion", result.launcher_version},
                       {"segmentId", result.segment_id}};
  // An unknown id leaves the key out altogether; it is not sent as null.
  if (result.torvy_id) experimental["torvyId"] = *result.torvy_id;
  return {{"capabilities",
           {{"textDocumentSync",
             {{"openClose", result.open_close},
              {"change", result.change},
              {"willSave", result.will_save},
              {"willSaveWaitUntil", result.will_save_wait_until},
              {"save", result.save}}},
            {"codeActionProvider",
             {{"codeActionKinds", result.code_action_kinds},
              {"resolveProvider", result.code_action_resolve_provider}}},
            {"documentFormattingProvider", result.document_formatting_provider},
            {"experimental", std::move(experimental)}}},
          {"serverInfo",
           {{"name", result.server_name}, {"version", result.server_version}}}};
}

// A client that names itself something other than "vscode" is exempt. One that gives no type is
// checked like VSCode: with a version of 3.1.0 it is refused, while the same version from "neovim"
// passes.
void CheckExtensionVersion(const base::Version& version,
                           const std::optional<std::string>& client_type) {
  if (client_type && *client_type != "vscode") return;
  const base::Version minimum = MinimumExtensionVersion();
  if (version < minimum) {
    throw std::runtime_error(fmt::format(
        "Incompatible VSCode extension version. Expected: >={}, Received: {}",
        minimum.ToString(), version.ToString()));
  }
}

Server::Server(context::AppContext& app_context, std::istream& input,
               std::ostream& output, EditorInput* interruptible)
    : app_context_(app_context),
      input_(input),
      output_(output),
      interruptible_(interruptible) {}

Server::~Server() = default;

// The thread gets its own shared pointer to the context, so `context_` must be set before the
// call. `name` is kept as a bare pointer and has to outlive the thread, as string literals do.
std::thread Server::Spawn(const char* name, std::function<void()> body) {
  return std::thread([context = context_, name, body = std::move(body)] {
    WrapWorkerFunction(name, context, body);
  });
}

// Returns normally after an orderly shutdown, and also when the handshake ends with a closed
// stream, an unreadable message or a refused `initialize`. Throws for other failures of the
// set-up, when the workers end without a requested shutdown, and when a worker left an exception
// behind.
void Server::Serve(const std::shared_ptr<grpc::Channel>& channel,
                   const ServerOptions& options) {
  // `context_` doubles as the mark of a running server; it is reset at the end of a complete run.
  if (context_) throw std::logic_error("server is already serving");
  // One more lint session, open while the editor is connected.
  DaemonClients clients(app_context_, channel, options);

  try {
    const std::shared_ptr<telemetry::Telemetry> telemetry =
        app_context_.telemetry;
    if (!telemetry) throw std::runtime_error("Mixpanel was not initialized");
    InitializeResult result;
    result.mixpanel_id = telemetry->distinct_id();
    result.remote_name = telemetry->remote_name();
    result.remote_url = telemetry->remote_url();
    result.organization = telemetry->organization();
    result.repository = telemetry->repository();
    result.user_name = telemetry->user_name();
    result.user_email = telemetry->user_email();
    result.segment_id = app_context_.AnonymousUserId();
    result.torvy_id = app_context_.UserTorvyId();
    result.launcher_version = EnvOrEmpty("TORVY_LAUNCHER_VERSION");
    result.server_version = base::CliVersion().ToString();

    context_ = std::make_shared<ServerContext>(channel, &app_context_, options,
                                               input_, output_);
    json message;
    try {
      context_->ReadInto(message);
    } catch (const JsonRpcEndOfStream&) {
      // Passed on so that a closed stream reaches the outer handler, which ends quietly. The
      // general handler below would otherwise take it for a parse error and try to answer it.
      throw;
    } catch (const std::exception& e) {
      // Nothing is set up without an `initialize`: say so to the editor and
      // end.
      LSP_LOG(err, "Failed to parse message: {}", e.what());
      std::optional<Message> failed;
      // Only a framing error carries the text it received; for other failures the editor is told
      // the reason alone.
      if (const auto* framing = dynamic_cast<const JsonRpcFramingError*>(&e)) {
        failed = Message(framing->received());
      }
      ShutdownWithError(*context_, kParseError, e.what(), std::move(failed));
      return;
    }
    if (!IsInitializeRequest(message)) {
      // A missing method is shown as empty brackets, a string as it is, and another type as its
      // JSON dump, so this text can be made from whatever arrived.
      const json* method_value = detail::Find(message, "method");
      const std::string method = method_value == nullptr ? std::string()
                                 : method_value->is_string()
                                     ? method_value->get<std::string>()
                                     : DumpForLog(*method_value);
      const std::string text = fmt::format(
          "unexpected method name for initialize request: [{}]", method);
      // Written straight to the output, since no sender thread exists yet. The exception then ends
      // Serve() through the handler that only logs.
      WriteMessage(MakeError(message, text, kServerNotInitialized), output_);
      throw LanguageServerConnectionUnexpectedInitializationMethod(text);
    }

    // Only the parameters matter at this point; the message is read again as a Request, for its
    // id, once they have been accepted.
    const Notification initialize = message.get<Notification>();
    InitializationOptions& init = context_->initialization_options;
    std::optional<std::string> given_version;
    try {
      // Editors configured by hand send none: they get the current one.
      json initialization_options;
      GetOptional(initialize.params, "initializationOptions",
                  initialization_options);
      GetOptional(initialization_options, "version", given_version);
      init.version = given_version.value_or(base::CliVersion().ToString());
      init.version_given = given_version.has_value();
      GetOptional(initialization_options, "clientType", init.client_type);
      GetOptional(initialization_options, "clientDescription",
                  init.client_description);
      GetOptional(initialization_options, "clientVersion", init.client_version);
      // Walks capabilities, window and workDoneProgress, a null pointer standing for a step that
      // is missing. A value that is not a boolean counts as no support.
      const json* capabilities =
          detail::Find(initialize.params, "capabilities");
      const json* window = capabilities == nullptr
                               ? nullptr
                               : detail::Find(*capabilities, "window");
      const json* progress = window == nullptr
                                 ? nullptr
                                 : detail::Find(*window, "workDoneProgress");
      init.work_done_progress = progress != nullptr && progress->is_boolean() &&
                                progress->get<bool>();
    } catch (const std::exception& e) {
      // The editor's mistake: the protocol's answer, then the end.
      WriteMessage(MakeError(message, e.what(), kInvalidParams), output_);
      throw LanguageServerConnectionUnexpectedInitializationMethod(e.what());
    }
    try {
      const base::Version version = base::Version::Parse(init.version);
      // A missing client type compares unequal to "vscode". Such a client is therefore not treated
      // as VSCode, although its version, if given, is still checked below.
      context_->is_vscode = init.client_type == "vscode";
      // The minimum applies only to a version the editor sent, not to the one filled in above.
      if (given_version) CheckExtensionVersion(version, init.client_type);
    } catch (const std::exception& e) {
      WriteMessage(MakeError(message, e.what(), kInvalidParams), output_);
      throw LanguageServerConnectionUnexpectedInitializationMethod(e.what());
    }

    const Request request = message.get<Request>();
    // The response goes out before any worker starts, so nothing a worker writes can come ahead of
    // it.
    context_->Write(MakeResponse(
        {.id = request.id, .result = ToJson(result), .error = std::nullopt}));
    // For clients other than VSCode the handlers count as ready right after the response.
    if (!context_->is_vscode) context_->SetHandlersReady();

    telemetry::TrackEvent(
        app_context_, "lsp.initialize",
        {{"version", init.version},
         {"client_type", init.client_type.value_or("unknown")},
         {"client_description", init.client_description.value_or("unknown")},
         {"client_version", init.client_version.value_or("unknown")}});
    if (!init.version.empty()) {
      telemetry->SetTag("lsp_connection_version", init.version);
    }
    // Created before the threads, because the request worker and the login worker both use it.
    login_handler_ = std::make_shared<LoginHandler>(context_);
  } catch (const LanguageServerConnectionUnexpectedInitializationMethod& e) {
    // The editor already has its error response when this exception arrives, so there is nothing
    // left but to log and return. The handler must precede the general one, which rethrows.
    LSP_LOG(err, "Failed to initialize server state: {}", e.what());
    return;
  } catch (const JsonRpcEndOfStream& e) {
    LSP_LOG(warn, "Transport got closed: {}. Shutting down.", e.what());
    return;
  } catch (const std::exception& e) {
    LSP_LOG(err, "Failed to initialize server state: {}", e.what());
    throw;
  }

  ServerContext& context = *context_;
  // Shared by the request and notification workers. It is rooted at the repository, or at the
  // current directory when the application has no paths, and is given a callback that makes lint
  // contexts for it.
  auto state = std::make_shared<LanguageServerState>(
      base::AbsolutePath(app_context_.paths ? app_context_.paths->repo_root
                                            : std::filesystem::current_path()),
      [&app = app_context_] {
        return std::make_unique<lint::LintContext>(app, lint::SessionType::kLsp,
                                                   std::nullopt, false,
                                                   std::vector<std::string>{});
      },
      context_);
  // Lets the receiver leave a wait for input when shutdown is requested by another worker. The
  // condition holds a shared pointer, so the context stays alive while the input keeps it, even
  // after `context_` is reset.
  if (interruptible_ != nullptr) {
    interruptible_->StopWhen(
        [keep = context_] { return keep->shutdown_requested(); });
  }
  // The join list further down picks threads by their position here, so a worker that is added,
  // removed or moved also changes those numbers. All ten positions must be in it, because
  // destroying a thread that was not joined terminates the process.
  std::vector<std::thread> threads;
  try {
    threads.push_back(
        Spawn("receiver", [&] { ForwardReceivedMessagesFromLsp(context); }));
    // Messages may be queued before the editor is initialized; they stay in the channel until
    // then. The diagnostics sender below has no such wait of its own.
    threads.push_back(Spawn("sender", [&] {
      context.WaitForInitialized();
      WriteMessagesToLsp(context, context.outbound_messages);
    }));
    threads.push_back(Spawn("diagnostics_sender", [&] {
      WriteMessagesToLsp(context, context.outbound_diagnostic_messages);
    }));
    LSP_LOG(debug, "Waiting for client to get initialized");
    std::ignore = context.initialized_event.Receive(kInitializedWait);
    threads.push_back(Spawn("request_worker", [&] {
      HandleRequests(context_, state, login_handler_.get());
    }));
    threads.push_back(Spawn("notification_worker", [&] {
      std::optional<base::AbsolutePath> workspace;
      if (app_context_.paths) {
        workspace.emplace(app_context_.paths->repo_root);
      }
      // Lives on this worker's stack and is used by the callback below, which is valid because
      // Run() returns before it goes out of scope.
      SubmissionBufferSet submissions(context_, state);
      LintSubmissionLoop(context, std::move(workspace),
                         {.start_new_buffer =
                              [&submissions](bool config_changed) {
                                submissions.StartNewBuffer(config_changed);
                              },
                          .now = nullptr})
          .Run();
    }));
    threads.push_back(
        Spawn("daemon_status_monitor", [&] { MonitorDaemonStatus(context); }));
    threads.push_back(Spawn("daemon_keep_alive_thread",
                            [&] { KeepDaemonAlive(context, keep_alive_); }));
    threads.push_back(Spawn("torvy_actions_worker",
                            [&] { WatchDaemonNotifications(context); }));
    threads.push_back(
        Spawn("file_watcher", [&] { WatchDaemonFiles(context); }));
    threads.push_back(Spawn(
        "login_handler", [&] { PublishLoginState(context, *login_handler_); }));
    LSP_LOG(debug, "Finished spawning worker threads.");
  } catch (const std::exception& e) {
    LSP_LOG(err, "Failed to join or spawn worker threads: {}", e.what());
    // Threads already running must end before they can be released.
    context.RequestShutdown();
    // The keep-alive worker has its own stop signal besides the shutdown request, and it has to be
    // given before the joins, which would otherwise wait for it.
    keep_alive_.Stop();
    for (std::thread& thread : threads) thread.join();
    throw;
  }
  // The join order: receiver, request_worker, notification_worker,
  // torvy_actions_worker, sender, file_watcher, diagnostics_sender,
  // daemon_status_monitor, daemon_keep_alive_thread, login_handler.
  for (size_t index : {0, 3, 4, 7, 1, 8, 2, 5, 6, 9}) threads[index].join();

  keep_alive_.Stop();
  // Copied out of the context, which is about to be released, so that it can still be asked for
  // after Serve() has returned.
  exit_without_shutdown_ = context.exit_without_shutdown;
  if (!context.shutdown_requested()) {
    throw std::runtime_error("server finished before receiving shutdown");
  }
  // Taken before the context is reset and rethrown only after the clean-up, so a worker's failure
  // reaches the caller without skipping it. The exception_ptr keeps the exception alive in
  // between.
  std::exception_ptr failure = context.worker_exception();
  // Ends the logins still polling before the context they use goes.
  login_handler_.reset();
  context_.reset();
  if (failure) std::rethrow_exception(failure);
}

// The lock allows the condition to be set while another thread is waiting in underflow(), which
// picks it up at its next poll.
void EditorInput::StopWhen(std::function<bool()> stop) {
  std::lock_guard lock(mutex_);
  stop_ = std::move(stop);
}

// Called by the stream when its buffer is used up: returns the next character without consuming
// it, or end of file. An end of input, a read error and a fulfilled stop condition all look like
// end of file to the reader.
EditorInput::int_type EditorInput::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  while (true) {
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    // Returns as soon as there is input and otherwise after at most 200 ms, which bounds how late
    // a stop is noticed.
    const int polled = ::poll(&ready, 1, kInputStopPoll);
    if (polled > 0) {
      // One read takes what is there, up to the buffer size, and does not wait for the buffer to
      // fill. A short message is thus passed on at once.
      const ssize_t count = ::read(fd_, buffer_, sizeof buffer_);
      if (count < 0 && errno == EINTR) continue;
      // 0 is the end of the input and a negative count an error; only an interrupted read is tried
      // again.
      if (count <= 0) return traits_type::eof();
      setg(buffer_, buffer_, buffer_ + count);
      return traits_type::to_int_type(*gptr());
    }
    if (polled < 0 && errno != EINTR) return traits_type::eof();
    // Reached after a timeout or an interrupted poll, so waiting input is read before a stop is
    // considered. The condition runs with the mutex held and must not call StopWhen(), which would
    // lock it again.
    std::lock_guard lock(mutex_);
    if (stop_ && stop_()) return traits_type::eof();
  }
}

void ReserveEditorOutput() {
  // Text still in the stdio buffer belongs to the old destination and has to leave before the
  // descriptor is redirected.
  std::fflush(stdout);
  // The copy gets a number of at least 3, clear of the standard streams, and is closed on exec, so
  // programs started from here do not inherit the editor's stream.
  const int editor = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (editor < 0)
    throw std::system_error(errno, std::generic_category(), "dup");
  // From here on, whatever prints to standard output lands on standard error and cannot break up
  // the framed messages.
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    throw std::system_error(errno, std::generic_category(), "dup2");
  }
  // Static, because the slot keeps a pointer to the stream after this function has returned.
  static __gnu_cxx::stdio_filebuf<char> buffer(editor, std::ios::out);
  static std::ostream stream(&buffer);
  EditorOutputSlot() = &stream;
}

// Falls back to std::cout when ReserveEditorOutput() has not run, so reserving must come before a
// caller takes the reference.
std::ostream& EditorOutput() {
  std::ostream* reserved = EditorOutputSlot();
  return reserved != nullptr ? *reserved : std::cout;
}

}  // namespace torvy::cli::lsp
