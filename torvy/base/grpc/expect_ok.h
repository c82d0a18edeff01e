// The status check of daemon clients: OK and CANCELLED pass, any other
// status is logged and thrown.
#pragma once

namespace grpc {
class Status;
}  // namespace grpc

namespace torvy::base {

// Returns for OK and CANCELLED. Otherwise logs "GRPC Failed (error code
// {}): {}" and throws the status message: as a UserException for
// UNIMPLEMENTED and INTERNAL, as std::runtime_error for any other code.
void ExpectOkOrThrow(const grpc::Status& status);

// The strict check of unary daemon calls: as above, but CANCELLED passes
// only when the caller cancelled the call on purpose; otherwise it throws
// std::runtime_error, since a call the caller did not cancel has no result.
void ExpectOkOrThrow(const grpc::Status& status, bool cancelled_on_purpose);

// The standard name of a gRPC status code; "DO_NOT_USE" for -1 and empty
// for unknown values.
const char* GrpcStatusCodeName(int code);

}  // namespace torvy::base
