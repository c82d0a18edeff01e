// How the daemon's handlers answer when their work fails: an exception
// becomes the status INTERNAL carrying the text the command line would
// print, and is reported for error tracking. HandleRpc() also logs each
// call of the services it wraps on entry and exit.
#pragma once

#include <grpcpp/support/status.h>

#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::sentry::grpc {

// ExceptionToStatus()
//
// INTERNAL with the user text of `exception`, reported with the tag kRpc
// set to `handler` (the handler's signature).
::grpc::Status ExceptionToStatus(context::AppContext& context,
                                 const std::exception& exception,
                                 std::string_view handler);

// DescribeStatus()
//
// "status=OK", or "status={code name} err='{message}'".
std::string DescribeStatus(const ::grpc::Status& status);

// HandleRpc()
//
// Runs `body` once, logging "RX:{handler}" before and "TX:{handler}
// {DescribeStatus}" after at info level; the handler is named by the
// caller's function signature. A status of `body` passes unchanged; an
// exception derived from std::exception becomes ExceptionToStatus().
::grpc::Status HandleRpc(
    context::AppContext& context, const std::function<::grpc::Status()>& body,
    const std::source_location& location = std::source_location::current());

}  // namespace torvy::cli::sentry::grpc
