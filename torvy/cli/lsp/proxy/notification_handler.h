// The editor's notifications: the document notifications that keep the
// proxy's copy of each open document and its stored diagnostics in step
// with the editor, and the extension's own "$torvy/..." notifications.
// After each one the due diagnostics are published and a touched document's
// URI goes to the notification worker, which decides when to lint.
#pragma once

#include "torvy/cli/lsp/json_rpc.h"
#include "torvy/cli/lsp/proxy/handler_context.h"

namespace torvy::cli::lsp {

// HandleSingleNotification()
//
// Handles one notification on the request worker's thread. Throws for bad
// parameters, a change or save of a document that was never opened, a file
// that cannot be read and changes that do not apply; nothing is published
// or sent on for a notification that throws, and the document keeps its
// previous state.
void HandleSingleNotification(HandlerContext& context,
                              const Notification& notification);

}  // namespace torvy::cli::lsp
