// Cancelling a session's lint work for some files while its stream runs.
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/context/cancellation.h"
#include "torvy/cli/lint/service/service_impl.h"

namespace torvy::cli::lint::internal {

grpc::Status LintServiceImpl::CancelFiles(grpc::ServerContext* context,
                                          const pb::CancelFilesRequest* request,
                                          pb::CancelFilesResponse*) {
  return HandleRpc(context, [&](Logger&) {
    // No session lock: the session's Lint stream holds it while this runs.
    std::shared_ptr<Canceller> canceller;
    {
      std::lock_guard lock(session_cancellers_mutex_);
      auto found = session_cancellers_.find(request->session_id());
      if (found != session_cancellers_.end()) canceller = found->second;
    }
    if (canceller == nullptr) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, kInvalidSession);
    }
    std::vector<base::RelativePath> files;
    files.reserve(request->files_size());
    for (const std::string& file : request->files()) files.emplace_back(file);
    canceller->CancelFiles(files);
    return grpc::Status::OK;
  });
}

}  // namespace torvy::cli::lint::internal
