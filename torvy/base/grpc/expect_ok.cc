/*
 * Turns a finished call's status into a plain return or a logged exception. The one-argument check
 * lets a cancelled call pass; the two-argument one first deals with a cancellation the caller did
 * not ask for and hands every other case to the first.
 */
#include "torvy/base/grpc/expect_ok.h"

#include <grpcpp/support/status.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

#include "torvy/base/exceptions.h"

namespace torvy::base {

const char* GrpcStatusCodeName(int code) {
  static constexpr const char* kNames[] = {
      "DO_NOT_USE",
      "OK",
      "CANCELLED",
      "UNKNOWN",
      "INVALID_ARGUMENT",
      "DEADLINE_EXCEEDED",
      "NOT_FOUND",
      "ALREADY_EXISTS",
      "PERMISSION_DENIED",
      "RESOURCE_EXHAUSTED",
      "FAILED_PRECONDITION",
      "ABORTED",
      "OUT_OF_RANGE",
      "UNIMPLEMENTED",
      "INTERNAL",
      "UNAVAILABLE",
      "DATA_LOSS",
      "UNAUTHENTICATED",
  };
  if (code < -1 || code > 16) return "";
  // The table starts at -1, hence the shift by one: 14 reads entry 15, "UNAVAILABLE". The range
  // check above keeps the index within 0 to 17.
  return kNames[code + 1];
}

void ExpectOkOrThrow(const grpc::Status& status) {
  grpc::StatusCode code = status.error_code();
  if (code == grpc::StatusCode::OK || code == grpc::StatusCode::CANCELLED) {
    return;
  }
  SPDLOG_ERROR("GRPC Failed (error code {}): {}",
               GrpcStatusCodeName(static_cast<int>(code)),
               status.error_message());
  if (code == grpc::StatusCode::UNIMPLEMENTED ||
      code == grpc::StatusCode::INTERNAL) {
    throw UserException(status.error_message());
  }
  throw std::runtime_error(status.error_message());
}

void ExpectOkOrThrow(const grpc::Status& status, bool cancelled_on_purpose) {
  if (status.error_code() == grpc::StatusCode::CANCELLED &&
      !cancelled_on_purpose) {
    SPDLOG_ERROR("GRPC Failed (error code {}): {}",
                 GrpcStatusCodeName(static_cast<int>(status.error_code())),
                 status.error_message());
    // A cancelled status may have no message, and the exception should still say what happened.
    throw std::runtime_error(status.error_message().empty()
                                 ? "The daemon call was cancelled"
                                 : status.error_message());
  }
  ExpectOkOrThrow(status);
}

}  // namespace torvy::base
