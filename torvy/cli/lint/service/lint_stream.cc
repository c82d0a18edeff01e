// The lint result stream and its neighbours: Lint, DoneLinting and
// GetChangedFiles.
#include <absl/cleanup/cleanup.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/lint/service/service_impl.h"
#include "torvy/cli/source_control/source_control.h"
#include "torvy/proto/v1/status.pb.h"

namespace torvy::cli::lint::internal {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kStatusWaitMs = 200;
// Each cycle looks at every result of the run, so a run whose status changes
// all the time is not cycled faster than this; its end still ends the wait.
constexpr int64_t kCycleSpacingMs = 100;

}  // namespace

grpc::Status LintServiceImpl::Lint(
    grpc::ServerContext* context, const pb::LintRequest* request,
    grpc::ServerWriter<pb::LintResponse>* writer) {
  const uint64_t sid = request->session_id();
  return HandleSessionRpc(context, sid, [&](Logger&, RunnerHandle& handle) {
    const auto started = std::chrono::steady_clock::now();
    Runner& runner = handle.runner();
    SessionContext& session = *handle.session->session_context;
    const base::AbsolutePath root = session.GetLintContext()->root();
    const bool landing_states = !request->without_landing_states();
    ResultStream stream;
    if (landing_states) stream = runner.StartStream();
    // Without a reader of the incremental states, collecting each result
    // as it arrives would only repeat the run's final collection.
    runner.SetCollecting(landing_states);
    absl::Cleanup collect_again = [&runner] { runner.SetCollecting(true); };

    base::StatusReporter& reporter = *session.status_reporter_;
    std::atomic<bool> lint_done = false;
    uint64_t shown = 0;
    bool cycled = false;
    std::future<void> lint = std::async(std::launch::async, [&] {
      // Set on every way out, so the wait below ends with the run.
      base::DoneOnExit wake(lint_done, reporter);
      runner.Lint();
    });
    while (true) {
      if (lint.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        lint.get();
        return grpc::Status::OK;
      }
      if (cycled) reporter.WaitForStop(kCycleSpacingMs, lint_done);
      cycled = true;
      pb::LintResponse response;
      // Resending every job every cycle costs both sides time that grows
      // with the square of the run's size.
      *response.mutable_status() =
          request->status_changes()
              ? reporter.WaitForChanges(kStatusWaitMs - kCycleSpacingMs,
                                        lint_done, shown)
              : reporter.WaitForStatus(kStatusWaitMs - kCycleSpacingMs,
                                       lint_done);
      // The flag is set just before the future is ready: wait out that
      // moment rather than spin through empty cycles.
      if (lint_done) lint.wait();
      if (landing_states) {
        ToProto(runner.CollectStreamCycle(stream, root),
                response.mutable_incremental_landing_state());
      }
      response.set_duration_ms(
          std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - started)
              .count());
      if (context->IsCancelled() || !writer->Write(response)) {
        CancelSession(sid);
        lint.wait();
        EraseSession(sid);
        return grpc::Status(grpc::StatusCode::CANCELLED, kClientGone);
      }
    }
  });
}

grpc::Status LintServiceImpl::DoneLinting(grpc::ServerContext* context,
                                          const pb::DoneLintingRequest* request,
                                          pb::DoneLintingResponse* response) {
  return HandleSessionRpc(
      context, request->session_id(), [&](Logger&, RunnerHandle& handle) {
        response->set_value(!handle.runner().HasQueuedFiles());
        return grpc::Status::OK;
      });
}

grpc::Status LintServiceImpl::GetChangedFiles(
    grpc::ServerContext* context, const pb::GetChangedFilesRequest*,
    pb::GetChangedFilesResponse* response) {
  return HandleRpc(context, [&](Logger&) {
    SessionOptions options;
    options.cache_enabled = true;
    options.verbose = true;
    options.working_tree = true;
    options.session_type = SessionType::kCli;
    options.num_jobs =
        std::max<uint32_t>(std::thread::hardware_concurrency() / 2, 1);
    SessionContext session(app_context_, options);
    RequireUpstream(session);
    const FileChanges& changes = session.upstream_info_->files;
    for (const source_control::PathSet* set :
         {&changes.added, &changes.modified}) {
      for (const base::RelativePath& path : *set) {
        std::error_code error;
        if (fs::is_symlink(
                fs::symlink_status((session.root_ / path).path(), error))) {
          continue;
        }
        response->add_files(path.string());
      }
    }
    return grpc::Status::OK;
  });
}

}  // namespace torvy::cli::lint::internal
