// Procedures that drive the session's runner; they answer a clear error
// until the runner is in place.
#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/cancellation.h"
#include "torvy/cli/lint/service/service_impl.h"

namespace torvy::cli::lint::internal {

// Defines one unary method that answers through NotSupported. HandleSessionRpc looks up the
// session first, so an unknown id gets INVALID_ARGUMENT instead. The lambda has no return
// statement, so NotSupported must leave by throwing; the handler turns a std::exception into an
// INTERNAL status. #Name puts the method's name in as text: Query becomes "Query".
#define TORVY_SESSION_PENDING(Name, Request, Response)                     \
  grpc::Status LintServiceImpl::Name(grpc::ServerContext* context,         \
                                     const pb::Request* request,           \
                                     pb::Response*) {                      \
    return HandleSessionRpc(context, request->session_id(),                \
                            [&](Logger&, RunnerHandle&) -> grpc::Status {  \
                              NotSupported(#Name);                         \
                            });                                            \
  }

// The macro fits methods whose request has a session_id and whose answer is a single message.
TORVY_SESSION_PENDING(Query, QueryRequest, QueryResponse)
TORVY_SESSION_PENDING(CheckList, CheckListRequest, CheckListResponse)
TORVY_SESSION_PENDING(Queue, QueueRequest, QueueResponse)
TORVY_SESSION_PENDING(DoneLinting, DoneLintingRequest, DoneLintingResponse)
TORVY_SESSION_PENDING(GetLandingState, GetLandingStateRequest,
                      GetLandingStateResponse)
TORVY_SESSION_PENDING(UploadResults, UploadResultsRequest,
                      UploadResultsResponse)
TORVY_SESSION_PENDING(GetLintAnalytics, GetLintAnalyticsRequest,
                      GetLintAnalyticsResponse)

grpc::Status LintServiceImpl::Lint(grpc::ServerContext* context,
                                   const pb::LintRequest* request,
                                   grpc::ServerWriter<pb::LintResponse>*) {
  // Written out because a stream writer takes the place of the response, which the macro cannot
  // express.
  return HandleSessionRpc(context, request->session_id(),
                          [&](Logger&, RunnerHandle&) -> grpc::Status {
                            NotSupported("Lint");
                          });
}

grpc::Status LintServiceImpl::GetChangedFiles(
    grpc::ServerContext* context, const pb::GetChangedFilesRequest*,
    pb::GetChangedFilesResponse*) {
  // Goes through HandleRpc, as no session is looked up here; its log lines carry sid=n/a.
  return HandleRpc(context, [&](Logger&) -> grpc::Status {
    NotSupported("GetChangedFiles");
  });
}

// A helper rather than a call of its own: it takes the RunnerHandle of a session call already
// under way, so an exception from it passes through that call's body.
grpc::Status LintServiceImpl::TrackCheckUsage(Logger&, RunnerHandle&) {
  NotSupported("Check usage tracking");
}

}  // namespace torvy::cli::lint::internal
