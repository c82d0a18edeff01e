// The answers to the editor's requests: shutdown, code actions, formatting,
// and the "$torvy/..." requests of the editor extension.
#pragma once

#include "torvy/cli/lsp/json_rpc.h"

namespace torvy::cli::lsp {

struct HandlerContext;

// HandleRequest()
//
// The response to `request`, by exact method name; an unknown method gets
// error -32601. Throws when the parameters are missing or of the wrong
// type, or when the daemon fails; HandleRequestSafely() turns that into the
// request's error response.
Response HandleRequest(HandlerContext& handlers, const Request& request);

// HandleRequestSafely()
//
// HandleRequest(), with a failure answered as an error of this request
// (5001 for a failure meant for the user, -32803 with kDaemonRestartedText
// when its daemon was restarted meanwhile, -32603 otherwise), so that one
// bad request does not end the proxy.
Response HandleRequestSafely(HandlerContext& handlers, const Request& request);

}  // namespace torvy::cli::lsp
