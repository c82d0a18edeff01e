// The wrapper around the bodies of the daemon's tools, actions and upgrade
// handlers: one log record on entry and one on exit, and an escaping
// exception turned into INTERNAL with the text the command line would show.
#pragma once

#include <grpcpp/support/status.h>

#include <functional>
#include <source_location>

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::sentry {

// The gRPC name of `code` ("CANCELLED" .. "UNAUTHENTICATED"); empty for OK
// and unknown codes.
const char* StatusCodeName(int code);

grpc::Status HandleRpc(
    context::AppContext& context, const std::function<grpc::Status()>& body,
    std::source_location location = std::source_location::current());

}  // namespace torvy::cli::sentry
