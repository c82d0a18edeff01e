// A consumer of a server stream that keeps its last message and shows
// nothing: for callers that only need the stream's outcome.
#pragma once

#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <functional>
#include <utility>

#include "torvy/base/grpc/expect_ok.h"

namespace torvy::base {

// DefaultResponseReader()
//
// Reads every message into `response`, which must outlive the consumer,
// finishes the stream and checks its status with ExpectOkOrThrow(); returns
// the status and a copy of the last message.
template <typename Response>
std::function<std::pair<grpc::Status, Response>(
    grpc::ClientContext*, grpc::ClientReaderInterface<Response>&)>
DefaultResponseReader(Response& response) {
  return [&response](grpc::ClientContext*,
                     grpc::ClientReaderInterface<Response>& reader) {
    // A read that ends the stream must not touch the last message.
    Response next;
    while (reader.Read(&next)) response = next;
    grpc::Status status = reader.Finish();
    ExpectOkOrThrow(status);
    return std::pair<grpc::Status, Response>(std::move(status), response);
  };
}

}  // namespace torvy::base
