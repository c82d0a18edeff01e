// Procedures whose bodies come with buffer formatting and the linter
// switches; until then they answer a clear error.
#include "torvy/cli/lint/service/service_impl.h"

namespace torvy::cli::lint::internal {

// The request and response are unnamed because neither is used: the answer is the same whatever
// the client sends.
grpc::Status LintServiceImpl::FormatBuffer(grpc::ServerContext* context,
                                           const pb::FormatBufferRequest*,
                                           pb::FormatBufferResponse*) {
  return HandleRpc(context, [&](Logger&) -> grpc::Status {
    // This must not return: the lambda has no return statement to produce a status.
    NotSupported("FormatBuffer");
  });
}

grpc::Status LintServiceImpl::Enable(grpc::ServerContext* context,
                                     const pb::EnableRequest*,
                                     pb::EnableResponse*) {
  // The return type is spelled out because a body without a return statement would be deduced as
  // void.
  return HandleRpc(context,
                   [&](Logger&) -> grpc::Status { NotSupported("Enable"); });
}

grpc::Status LintServiceImpl::Disable(grpc::ServerContext* context,
                                      const pb::DisableRequest*,
                                      pb::DisableResponse*) {
  return HandleRpc(context,
                   [&](Logger&) -> grpc::Status { NotSupported("Disable"); });
}

}  // namespace torvy::cli::lint::internal
