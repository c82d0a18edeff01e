/*
 * Applies one editor notification at a time to the proxy's tracked documents, then sends out what
 * follows from it. HandleSingleNotification picks an Apply function by method name; each of these
 * parses its parameters, takes the state's mutex, updates the document's entry and releases the
 * mutex on return. The diagnostics that are due are then collected and queued, and for document
 * methods the URI is queued last. A failure travels as an exception, which skips both sends.
 */
#include "torvy/cli/lsp/proxy/notification_handler.h"

#include <fcntl.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/files/file.h"
#include "torvy/cli/lsp/file_state.h"
#include "torvy/cli/lsp/json_access.h"
#include "torvy/cli/lsp/language_server_state.h"
#include "torvy/cli/lsp/log.h"
#include "torvy/cli/lsp/proxy/server_context.h"
#include "torvy/cli/lsp/proxy/upgrade_handler.h"
#include "torvy/cli/lsp/shift_diagnostics.h"
#include "torvy/cli/lsp/text_changes.h"
#include "torvy/cli/lsp/uri.h"

namespace torvy::cli::lsp {

namespace {

using json = nlohmann::json;

enum class DocumentMethod { kOpen, kChange, kSave, kClose };

// Matches the full method name. An empty result does double duty in HandleSingleNotification: it
// selects the branch for other notifications and keeps a URI from being sent on at the end.
std::optional<DocumentMethod> DocumentMethodOf(const std::string& method) {
  if (method == "textDocument/didOpen") return DocumentMethod::kOpen;
  if (method == "textDocument/didChange") return DocumentMethod::kChange;
  if (method == "textDocument/didSave") return DocumentMethod::kSave;
  if (method == "textDocument/didClose") return DocumentMethod::kClose;
  return std::nullopt;
}

// A file that cannot be opened makes this throw rather than return empty text, so a missing file
// is never mistaken for an empty one in the comparison with the document.
std::string ReadWholeFile(const base::AbsolutePath& path) {
  base::File file = base::File::Open(path.path(), O_RDONLY, "rb");
  return file.ReadRemaining();
}

void LogOutsideWorkspace(const LanguageServerState& state,
                         const std::string& uri) {
  LSP_LOG(err, "File {} may have been opened outside workspace {}", uri,
          state.workspace_root);
}

// Fills `uri` before the workspace check, so the caller still sends on the URI of a document that
// is ignored here. The other Apply functions use the same out parameter.
void ApplyDidOpen(LanguageServerState& state, const json& params,
                  std::string& uri) {
  json document;
  GetRequired(params, "textDocument", document);
  std::string language_id;
  int32_t version = 0;
  std::string text;
  GetRequired(document, "uri", uri);
  GetRequired(document, "languageId", language_id);
  GetRequired(document, "version", version);
  GetRequired(document, "text", text);

  std::lock_guard lock(state.mutex);
  if (!UriIsInWorkspace(state.workspace_root, uri)) return;
  // An entry may already exist, for example after a second open. It is reused, which keeps its
  // stored diagnostics and pending changes while the text, version and status below are
  // overwritten.
  auto it = state.documents.find(uri);
  if (it == state.documents.end()) {
    const std::string path = UriToPath(state.workspace_root, uri).string();
    const lint::CommentFormat* format = GetCommentFormat(state, path);
    it = state.documents.try_emplace(uri, uri, path, format).first;
  }
  FileState& tracked = it->second;
  tracked.uri = uri;
  tracked.text = std::move(text);
  tracked.version = version;
  tracked.open_state = OpenState::kOpen;
  tracked.submission_status = NotSubmitted{};
}

// Works on copies first and commits at the end. The steps that can throw (parsing, the lookup,
// reading the file, applying the changes, shifting the diagnostics) all come before the first
// write to the tracked entry.
void ApplyDidChange(LanguageServerState& state, const json& params,
                    std::string& uri) {
  json document;
  GetRequired(params, "textDocument", document);
  int32_t version = 0;
  GetRequired(document, "uri", uri);
  GetRequired(document, "version", version);
  std::vector<ContentChange> changes;
  GetRequired(params, "contentChanges", changes);

  std::lock_guard lock(state.mutex);
  if (!UriIsInWorkspace(state.workspace_root, uri)) {
    LogOutsideWorkspace(state, uri);
    return;
  }
  LSP_LOG(debug, "Applying DidChangeTextDocumentParams: {}", uri);
  auto it = state.documents.find(uri);
  if (it == state.documents.end()) {
    throw std::logic_error(
        fmt::format("failed to apply change: not opened: {}. Workspace: {}",
                    uri, state.workspace_root));
  }
  FileState& tracked = it->second;

  // Only the first change after the saved state is compared with the file.
  std::optional<std::string> on_disk;
  // Without pending changes the text is taken to be the saved one, so this change is the first
  // since then. Later changes leave `on_disk` empty, which spares a file read per keystroke and
  // also turns off the comparison at the end.
  if (!tracked.pending_changes) {
    on_disk = ReadWholeFile(state.workspace_root /
                            UriToPath(state.workspace_root, uri));
  }
  const auto now = std::chrono::steady_clock::now();

  // Everything that can fail comes first, so a failure leaves the document
  // as it was.
  std::string text = ApplyChanges(tracked.text, changes);
  // The shift runs on a copy because it may throw halfway through the linters, which would leave
  // some lists moved and others not.
  DiagnosticStore shifted = tracked.diagnostics;
  for (auto& [linter, targets] : shifted) {
    for (auto& [target, list] : targets) {
      list = ShiftDiagnostics(list, changes, uri);
      // A formatting diagnostic describes the file as last linted.
      std::erase_if(list, [](const Diagnostic& diagnostic) {
        return diagnostic.data.provideAutoformatFix;
      });
    }
  }

  tracked.text = std::move(text);
  // Created only when absent: calling emplace on a filled optional would discard the changes
  // gathered since the last save.
  if (!tracked.pending_changes) tracked.pending_changes.emplace();
  tracked.version = version;
  // Appended in arrival order, since each change's positions refer to the text left by the changes
  // before it.
  tracked.pending_changes->changes.insert(
      tracked.pending_changes->changes.end(), changes.begin(), changes.end());
  tracked.pending_changes->last_change = now;
  // Cleared so that the collection after this handler finds the moved diagnostics due again.
  tracked.published = false;
  tracked.diagnostics = std::move(shifted);
  // Catches an editor copy that was behind the file. With "abc\n" tracked and "abcd\n" on disk,
  // inserting "d" at character 3 makes them equal, so the change just recorded is dropped again.
  if (on_disk && *on_disk == tracked.text) tracked.ResetToSaved();
}

void ApplyDidSave(LanguageServerState& state, const json& params,
                  std::string& uri) {
  json document;
  GetRequired(params, "textDocument", document);
  GetRequired(document, "uri", uri);
  // Read only so that a bad value fails; the proxy's copy is what was saved.
  std::optional<std::string> text;
  GetOptional(params, "text", text);

  std::lock_guard lock(state.mutex);
  if (!UriIsInWorkspace(state.workspace_root, uri)) {
    LogOutsideWorkspace(state, uri);
    return;
  }
  auto it = state.documents.find(uri);
  if (it == state.documents.end()) {
    throw std::logic_error(
        fmt::format("failed to apply save: not opened: {}. Workspace {}", uri,
                    state.workspace_root));
  }
  // Ends the run of pending changes, so the next change is compared with the file again.
  it->second.ResetToSaved();
}

void ApplyDidClose(LanguageServerState& state, const json& params,
                   std::string& uri) {
  json document;
  GetRequired(params, "textDocument", document);
  GetRequired(document, "uri", uri);

  std::lock_guard lock(state.mutex);
  if (!UriIsInWorkspace(state.workspace_root, uri)) {
    LogOutsideWorkspace(state, uri);
    return;
  }
  auto it = state.documents.find(uri);
  // Unlike a change or a save, closing an unknown document is no error: there is nothing to undo,
  // and the URI is still sent on.
  if (it == state.documents.end()) return;
  // The entry is only marked here. Whether it is dropped or stays tracked is settled when the
  // diagnostics are collected after this function.
  it->second.open_state = OpenState::kClosed;
  it->second.submission_status = NotSubmitted{};
}

void PublishDueDiagnostics(HandlerContext& context) {
  for (PublishDiagnosticsParams& due :
       CollectDiagnosticTargets(*context.state)) {
    context.server->outbound_diagnostic_messages.TrySend(
        std::make_shared<Message>(MakeNotification(
            {.method = "textDocument/publishDiagnostics", .params = due})));
  }
}

}  // namespace

void HandleSingleNotification(HandlerContext& context,
                              const Notification& notification) {
  const std::string& method = notification.method;
  const std::optional<DocumentMethod> document = DocumentMethodOf(method);
  std::string uri;
  if (document) {
    // Looked up leniently, for the log line alone, so that a malformed notification is logged
    // before the Apply function throws for it.
    const json* text_document =
        detail::Find(notification.params, "textDocument");
    const json* logged_uri = text_document == nullptr
                                 ? nullptr
                                 : detail::Find(*text_document, "uri");
    LSP_LOG(debug, "received {} for text_document.uri={}", method,
            logged_uri == nullptr     ? std::string("(empty)")
            : logged_uri->is_string() ? logged_uri->get<std::string>()
                                      : DumpForLog(*logged_uri));
    LanguageServerState& state = *context.state;
    switch (*document) {
      case DocumentMethod::kOpen:
        ApplyDidOpen(state, notification.params, uri);
        break;
      case DocumentMethod::kChange:
        ApplyDidChange(state, notification.params, uri);
        break;
      case DocumentMethod::kSave:
        ApplyDidSave(state, notification.params, uri);
        break;
      case DocumentMethod::kClose:
        ApplyDidClose(state, notification.params, uri);
        break;
    }
  } else if (method == "$torvy/handlersReady") {
    context.server->SetHandlersReady();
  } else if (method == "$torvy/loginStateRefresh" &&
             context.refresh_login_state) {
    // With no callback set the condition above fails, and the notification ends up in the last
    // branch, logged as unhandled.
    context.refresh_login_state();
  } else if (method == "$torvy/getAvailableUpgrades") {
    // Answered from the pool: the daemon may take a while.
    auto handler = std::make_shared<UpgradeHandler>(context.server);
    // The lambda holds its own shared pointer, which keeps the handler alive until the job has
    // run, after this function has returned.
    context.pool.Post("Available upgrades query",
                      [handler] { handler->GetAvailableUpgrades(); });
  } else {
    LSP_LOG(warn, "Unhandled notification method: {}", method);
  }

  // Runs for other notifications too, so diagnostics that became due in the meantime go out with
  // whichever notification comes next.
  PublishDueDiagnostics(context);
  if (document) context.server->changed_uris.TrySend(std::move(uri));
}

}  // namespace torvy::cli::lsp
