/*
 * Answers one editor request at a time by comparing its method name with the known ones.
 * HandleRequest() does the work and lets failures out as exceptions; HandleRequestSafely() wraps
 * it and turns them into error responses with the id of the request. Document and linting state is
 * shared with other workers, so it is touched under the state's mutex, while daemon clients are
 * fetched from the server context when a method needs them. A repository scan is the exception to
 * answering with the finished work: it is handed to the pool.
 */
#include "torvy/cli/lsp/proxy/request_handler.h"

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/grpc/expect_ok.h"
#include "torvy/cli/lint/client/client.h"
#include "torvy/cli/lsp/code_action.h"
#include "torvy/cli/lsp/file_state.h"
#include "torvy/cli/lsp/json_access.h"
#include "torvy/cli/lsp/language_server_state.h"
#include "torvy/cli/lsp/log.h"
#include "torvy/cli/lsp/proxy/daemon_clients.h"
#include "torvy/cli/lsp/proxy/daemon_stubs.h"
#include "torvy/cli/lsp/proxy/format_buffer.h"
#include "torvy/cli/lsp/proxy/handler_context.h"
#include "torvy/cli/lsp/proxy/login_handler.h"
#include "torvy/cli/lsp/proxy/repo_scan_handler.h"
#include "torvy/cli/lsp/proxy/server_context.h"

namespace torvy::cli::lsp {
namespace {

using nlohmann::json;

void SetPaused(HandlerContext& handlers, bool paused) {
  // Fetched before the state changes: when the daemon cannot be had this throws, and the pause
  // flags stay as they were.
  std::shared_ptr<DaemonClients> clients = handlers.server->GetDaemonClients();
  {
    // Held for the two flags only, so other users of the state do not wait for the daemon call
    // below.
    std::lock_guard lock(handlers.state->mutex);
    handlers.state->linting_paused = paused ? 1 : 0;
    handlers.state->open_files_only = false;
  }
  clients->lint().SetPausedBackgroundLinting(paused);
}

CodeActionParams ReadCodeActionParams(const json& params) {
  CodeActionParams read;
  json document;
  GetRequired(params, "textDocument", document);
  GetRequired(document, "uri", read.uri);
  GetRequired(params, "range", read.range);
  json context;
  GetRequired(params, "context", context);
  json diagnostics;
  GetRequired(context, "diagnostics", diagnostics);
  // Iterating over a json value that is not an array also works, an object yielding its member
  // values, so the type has to be checked explicitly.
  if (!diagnostics.is_array()) {
    throw FieldTypeError(fmt::format(
        "failed to get required field [diagnostics] from argument - {}: not "
        "an array",
        DumpForLog(context)));
  }
  for (const json& diagnostic : diagnostics) {
    read.diagnostics.push_back(diagnostic.get<Diagnostic>());
  }
  return read;
}

// Gives an array of no or one edit. A document that is not open is logged and answered with an
// empty array, not with an error.
json RequestFormattingTextEdits(HandlerContext& handlers, const json& params) {
  json document;
  std::string uri;
  GetRequired(params, "textDocument", document);
  GetRequired(document, "uri", uri);
  std::vector<TextEdit> edits;
  std::lock_guard lock(handlers.state->mutex);
  auto tracked = handlers.state->documents.find(uri);
  if (tracked == handlers.state->documents.end()) {
    LSP_LOG(err, "Requested file not opened: {}", uri);
  } else {
    // FormatBuffer() gets a copy, so the tracked document is not what it works on. The lock stays
    // held until the edits are converted.
    FileState copy = tracked->second;
    if (std::optional<TextEdit> edit = FormatBuffer(copy, *handlers.server)) {
      edits.push_back(std::move(*edit));
    }
  }
  return ToJson(edits);
}

}  // namespace

Response HandleRequest(HandlerContext& handlers, const Request& request) {
  Response response{
      .id = request.id, .result = std::nullopt, .error = std::nullopt};
  const std::string& method = request.method;
  const json& params = request.params;
  if (method == "shutdown") {
    // This is a JSON null, a result in its own right; std::nullopt would mean that the response
    // has no result.
    response.result = nullptr;
  } else if (method == "$torvy/login" && handlers.login != nullptr) {
    LSP_LOG(info, "Logging in");
    // A login that yields no value is answered with an empty string.
    response.result = handlers.login->Login().value_or("");
  } else if (method == "$torvy/logout" && handlers.login != nullptr) {
    handlers.login->Logout();
    response.result = nullptr;
  } else if (method == "$torvy/pauseLinter") {
    SetPaused(handlers, true);
    response.result = nullptr;
  } else if (method == "$torvy/continueLinter") {
    SetPaused(handlers, false);
    // Set only once the daemon call has succeeded; when SetPaused() throws, no resubmission is
    // requested.
    handlers.server->resubmission_requested = true;
    response.result = nullptr;
  } else if (method == "$torvy/clearFailures") {
    {
      // The flag and the emptied records change under one lock, so that no other holder of the
      // mutex sees one without the other.
      std::lock_guard lock(handlers.state->mutex);
      handlers.state->failure_lock = true;
      handlers.state->failures.clear();
    }
    LSP_LOG(debug, "Cleared failures");
    response.result = nullptr;
  } else if (method == "textDocument/codeAction") {
    const CodeActionParams action_params = ReadCodeActionParams(params);
    ServerContext& server = *handlers.server;
    response.result = ToJson(MakeCodeActions(
        *handlers.state, action_params,
        [&server](FileState& file) { return FormatBuffer(file, server); }));
  } else if (method == "textDocument/formatting") {
    response.result = RequestFormattingTextEdits(handlers, params);
  } else if (method == "$torvy/startLocalRepoScan") {
    LSP_LOG(info, "Starting local repo scan");
    response.result = nullptr;
    // The job shares ownership of the handler, which therefore outlives this call for as long as
    // the job needs it.
    auto scan =
        std::make_shared<RepoScanHandler>(handlers.server, handlers.state);
    handlers.server->WaitForInitialized();
    handlers.pool.Post("Repo scan", [scan] { scan->DoRepoScan(); });
  } else if (method == "$torvy/deleteTorvyNotification") {
    // The clients come before the parameters are read, so with no daemon to be had the daemon's
    // failure is reported even if the id is missing too.
    std::shared_ptr<DaemonClients> clients =
        handlers.server->GetDaemonClients();
    std::string id;
    GetRequired(params, "notification_id", id);
    actions::proto::v1::DeleteNotificationRequest delete_request;
    delete_request.set_notification_id(id);
    actions::proto::v1::DeleteNotificationResponse delete_response;
    grpc::ClientContext call;
    // A gRPC status is only a return value; this turns a failed one into an exception, which
    // becomes the error response.
    base::ExpectOkOrThrow(clients->stubs().actions->DeleteNotification(
        &call, delete_request, &delete_response));
    response.result = nullptr;
  } else {
    LSP_LOG(err, "Received unsupported request: {}: {}", method,
            DumpForLog(params));
    response.error =
        ResponseError{.code = kMethodNotFound,
                      .message = fmt::format(
                          "LSP method [{}] not supported by server", method),
                      .data = nullptr};
  }
  return response;
}

Response HandleRequestSafely(HandlerContext& handlers, const Request& request) {
  auto failed = [&](int32_t code, std::string message) {
    LSP_LOG(err, "Request {} failed: {}", request.method, message);
    return Response{
        .id = request.id,
        .result = std::nullopt,
        .error = ResponseError{
            .code = code, .message = std::move(message), .data = nullptr}};
  };
  // A call that failed because its hung daemon was ended and replaced.
  const uint64_t generation = handlers.server->daemon_generation();
  // The inner handler sees a failure first and compares daemon generations. If the number changed
  // during the request, the restart is reported whatever the exception was, a user error included.
  // Otherwise the bare `throw` passes on the same exception with its own type, so the outer
  // handlers can choose the code.
  try {
    try {
      return HandleRequest(handlers, request);
    } catch (const std::exception& e) {
      if (handlers.server->daemon_generation() == generation) throw;
      LSP_LOG(warn, "Request {} failed with its daemon: {}", request.method,
              e.what());
      return failed(kRequestFailed, std::string(kDaemonRestartedText));
    }
  } catch (const base::UserException& e) {
    return failed(kUserError, e.what());
  } catch (const MissingFieldError& e) {
    return failed(kInvalidParams, e.what());
  } catch (const FieldTypeError& e) {
    return failed(kInvalidParams, e.what());
  } catch (const nlohmann::json::exception& e) {
    // A value the records cannot take, such as a diagnostic of another shape.
    return failed(kInvalidParams, e.what());
  } catch (const std::exception& e) {
    // Has to stay last, since it would also catch the more specific exceptions above.
    return failed(kInternalError, e.what());
  }
}

}  // namespace torvy::cli::lsp
