// Procedures whose bodies come with the autofix walk, buffer formatting and
// the linter switches; until then they answer a clear error.
#include "torvy/cli/lint/service/service_impl.h"

namespace torvy::cli::lint::internal {

grpc::Status LintServiceImpl::RestoreFiles(grpc::ServerContext* context,
                                           const pb::RestoreFilesRequest* request,
                                           pb::RestoreFilesResponse*) {
  return HandleSessionRpc(context, request->session_id(),
                          [&](Logger&, RunnerHandle&) -> grpc::Status {
                            NotSupported("RestoreFiles");
                          });
}

grpc::Status LintServiceImpl::FormatBuffer(grpc::ServerContext* context,
                                           const pb::FormatBufferRequest*,
                                           pb::FormatBufferResponse*) {
  return HandleRpc(context, [&](Logger&) -> grpc::Status {
    NotSupported("FormatBuffer");
  });
}

grpc::Status LintServiceImpl::Apply(grpc::ServerContext* context,
                                    const pb::ApplyRequest* request,
                                    pb::ApplyResponse*) {
  return HandleSessionRpc(context, request->session_id(),
                          [&](Logger&, RunnerHandle&) -> grpc::Status {
                            NotSupported("Apply");
                          });
}

grpc::Status LintServiceImpl::Discard(grpc::ServerContext* context,
                                      const pb::DiscardRequest* request,
                                      pb::DiscardResponse*) {
  return HandleSessionRpc(context, request->session_id(),
                          [&](Logger&, RunnerHandle&) -> grpc::Status {
                            NotSupported("Discard");
                          });
}

grpc::Status LintServiceImpl::GetCurrentDiagnostic(
    grpc::ServerContext* context, const pb::GetCurrentDiagnosticRequest* request,
    pb::GetCurrentDiagnosticResponse*) {
  return HandleSessionRpc(context, request->session_id(),
                          [&](Logger&, RunnerHandle&) -> grpc::Status {
                            NotSupported("GetCurrentDiagnostic");
                          });
}

grpc::Status LintServiceImpl::Enable(grpc::ServerContext* context,
                                     const pb::EnableRequest*,
                                     pb::EnableResponse*) {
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
