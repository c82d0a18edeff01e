// The incremental landing states of a run, read while it goes on.
#include <mutex>
#include <utility>
#include <vector>

#include "torvy/base/files/path_utils.h"
#include "torvy/cli/lint/landing/issue_steps.h"
#include "torvy/cli/lint/runner/incremental_result_handler.h"
#include "torvy/cli/lint/runner/runner.h"

namespace torvy::cli::lint {
namespace {

// A result counts as arrived when its query was absent from the snapshot or its factory address
// differs from the recorded one, so a query linted again counts although its key is the same. The
// pointers are only compared here, never dereferenced.
bool ArrivedSince(const ResultStream& stream, const LinterQueryResult& query,
                  const LintResultsFactoryCache::LintResult& result) {
  auto found = stream.current_before.find(query);
  return found == stream.current_before.end() ||
         found->second != result.factory.get();
}

}  // namespace

// Records which factory each query holds now, under the handler's lock. It has to run before the
// lint whose results the stream should report: whatever is already in current_results_ at this
// point is old to CollectStreamCycle until its factory is replaced.
ResultStream Runner::StartStream() const {
  ResultStream stream;
  IncrementalResultHandler& handler = *result_handler_;
  std::lock_guard lock(handler.mutex_);
  stream.current_before.reserve(handler.current_results_.size());
  for (const auto& [query, result] : handler.current_results_) {
    stream.current_before.emplace(query, result.factory.get());
  }
  return stream;
}

void Runner::SetCollecting(bool collecting) {
  result_handler_->collecting_ = collecting;
}

// Each query whose current result arrived during this stream counts, once
// its upstream side is known too (an upstream result, or none to wait for).
LandingState Runner::CollectStreamCycle(ResultStream& stream,
                                        const base::AbsolutePath& root) {
  IncrementalResultHandler& handler = *result_handler_;
  // Held to the end of the function, so writers that take the same lock wait until FinishIssues is
  // done. The analytics and failure locks are taken inside it; code that holds either of them must
  // not then wait for this one.
  std::lock_guard handler_lock(handler.mutex_);
  CollectedResults current;
  CollectedResults upstream;
  for (const auto& [query, result] : handler.current_results_) {
    if (stream.streamed.contains(query)) continue;
    if (!ArrivedSince(stream, query, result)) continue;
    auto upstream_result = handler.upstream_results_.find(query);
    const bool has_upstream =
        upstream_result != handler.upstream_results_.end();
    // A query with neither an upstream result nor a seen mark stays out of streamed as well, so a
    // later cycle looks at it again.
    if (!has_upstream && !handler.seen_queries_.contains(query)) continue;
    current.emplace(query, result);
    if (has_upstream) upstream.emplace(query, upstream_result->second);
    stream.streamed.insert(query);
  }

  std::vector<LintAction> actions;
  {
    std::lock_guard lock(handler.analytics_.mutex_);
    actions = std::move(handler.analytics_.OwnLintActions());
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
    // The swap empties the handler's list, so a failure is reported by one cycle only and the loop
    // below runs without the lock.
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

}  // namespace torvy::cli::lint
