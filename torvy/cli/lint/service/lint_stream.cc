// The lint result stream and its neighbours: Lint, DoneLinting and
// GetChangedFiles.
#include <absl/container/flat_hash_map.h>
#include <absl/cleanup/cleanup.h>
#include <absl/container/flat_hash_set.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "torvy/base/files/path_utils.h"
#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/landing/issue_steps.h"
#include "torvy/cli/lint/runner/incremental_result_handler.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/lint/service/service_impl.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/source_control/source_control.h"
#include "torvy/proto/v1/status.pb.h"

namespace torvy::cli::lint::internal {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kStatusWaitMs = 200;
// Each cycle looks at every result of the run, so a run whose status changes
// all the time is not cycled faster than this; its end still ends the wait.
constexpr int64_t kCycleSpacingMs = 100;

// The identity of a collected result, to tell a result that arrived during
// this call from one an earlier run left in the handler's tables.
using Arrivals = absl::flat_hash_map<LinterQueryResult, const void*>;

Arrivals Snapshot(const CollectedResults& results) {
  Arrivals out;
  out.reserve(results.size());
  for (const auto& [query, result] : results) {
    out.emplace(query, result.factory.get());
  }
  return out;
}

bool ArrivedSince(const Arrivals& before, const LinterQueryResult& query,
                  const LintResultsFactoryCache::LintResult& result) {
  auto found = before.find(query);
  return found == before.end() || found->second != result.factory.get();
}

// What one Lint call has streamed so far, and the state it started from.
struct StreamState {
  Arrivals current_before;
  absl::flat_hash_set<LinterQueryResult> streamed;
};

// The landing state of the results that completed since the last cycle:
// each query whose current result arrived during this call, once its
// upstream side is known too (an upstream result, or none to wait for).
// Called with the handler's mutex held.
LandingState CollectCycle(IncrementalResultHandler& handler,
                          StreamState& state, const base::AbsolutePath& root) {
  CollectedResults current;
  CollectedResults upstream;
  for (const auto& [query, result] : handler.current_results_) {
    if (state.streamed.contains(query)) continue;
    if (!ArrivedSince(state.current_before, query, result)) continue;
    auto upstream_result = handler.upstream_results_.find(query);
    const bool has_upstream = upstream_result != handler.upstream_results_.end();
    if (!has_upstream && !handler.seen_queries_.contains(query)) continue;
    current.emplace(query, result);
    if (has_upstream) upstream.emplace(query, upstream_result->second);
    state.streamed.insert(query);
  }

  std::vector<LintAction> actions;
  {
    std::lock_guard lock(handler.analytics_.mutex_);
    actions = std::move(handler.analytics_.lint_actions_);
  }
  handler.analytics_.Reset();

  bool failures_pending = false;
  {
    std::lock_guard lock(handler.failures_mutex_);
    failures_pending = !handler.task_failures_.empty();
  }
  // The unused-directive step belongs to the end of the run.
  HoldTheLineResult htl = FinishIssues(
      handler.session_context_, ToQueryResults(current),
      ToQueryResults(upstream), *handler.current_nocheck_,
      *handler.upstream_nocheck_, handler.htl_mode_, {}, failures_pending,
      /*skip_ignore_step=*/true);
  LandingState landing = std::move(htl.landing_state);
  landing.notices.clear();

  std::vector<TaskFailureReport> failures;
  {
    std::lock_guard lock(handler.failures_mutex_);
    failures.swap(handler.task_failures_);
  }
  for (const TaskFailureReport& failure : failures) {
    landing.task_failures.push_back(LandingState::TaskFailure{
        .name = failure.name,
        .message = failure.message,
        .detail_path =
            base::ResolvePath(root.path(), failure.detail_path).second,
    });
  }
  for (LintAction& action : actions) {
    landing.lint_actions.push_back(std::move(action));
  }
  return landing;
}

}  // namespace

grpc::Status LintServiceImpl::Lint(
    grpc::ServerContext* context, const pb::LintRequest* request,
    grpc::ServerWriter<pb::LintResponse>* writer) {
  const uint64_t sid = request->session_id();
  return HandleSessionRpc(context, sid, [&](Logger&, RunnerHandle& handle) {
    const auto started = std::chrono::steady_clock::now();
    Runner& runner = handle.runner();
    SessionContext& session = *handle.session->session_context;
    IncrementalResultHandler& handler = runner.result_handler();
    const base::AbsolutePath root = session.GetLintContext()->root();
    const bool landing_states = !request->without_landing_states();
    StreamState state;
    if (landing_states) {
      std::lock_guard lock(handler.mutex_);
      state.current_before = Snapshot(handler.current_results_);
    }
    // Without a reader of the incremental states, collecting each result
    // as it arrives would only repeat the run's final collection.
    handler.collecting_ = landing_states;
    absl::Cleanup collect_again = [&handler] { handler.collecting_ = true; };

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
      if (lint.wait_for(std::chrono::seconds(0)) ==
          std::future_status::ready) {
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
        LandingState landing;
        {
          std::lock_guard lock(handler.mutex_);
          landing = CollectCycle(handler, state, root);
        }
        ToProto(landing, response.mutable_incremental_landing_state());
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
  return HandleSessionRpc(context, request->session_id(),
                          [&](Logger&, RunnerHandle& handle) {
                            response->set_value(handle.runner().to_lint_.empty());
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
