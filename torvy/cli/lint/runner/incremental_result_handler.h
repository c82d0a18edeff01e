// Result collection: turns the lint result cache's raw results into the
// current and upstream result tables that hold-the-line and the landing
// state read. It parses the ignore directives of every input file once per
// tree, turns results whose files vanished into discards, runs the issue
// steps of each result (CollectIssues, landing/issue_steps.h), and can save
// the current table as a factories file for a later run's upstream.
//
//   auto handler = std::make_shared<IncrementalResultHandler>(session);
//   cache->MakeLintTasks(execution, queries, handler, canceller);
//   ... tasks call handler->Consume(batch) as results arrive ...
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "torvy/cli/lint/cache/cache.h"
#include "torvy/cli/lint/context/linter_query.h"
#include "torvy/cli/lint/definition/lint_settings.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/lint/landing/lint_analytics_collector.h"
#include "torvy/cli/lint/landing/nocheck.h"
#include "torvy/cli/lint/landing/task_failure.h"

namespace torvy::base {
class TaskContextBase;
}  // namespace torvy::base

namespace torvy::cli::lint {

class LinterSelection;
class SessionContext;

// Collected results of one tree, by query.
using CollectedResults =
    absl::flat_hash_map<LinterQueryResult, LintResultsFactoryCache::LintResult>;

// The task manager's callback for a task that ended with an exception.
using TaskFailureCallback =
    std::function<void(const std::shared_ptr<base::TaskContextBase>&)>;

// ResultLinterName()
//
// The name of the linter whose result this is.
std::string ResultLinterName(const LintResultsFactoryCache::LintResult& result);

// CollectResults()
//
// Collects `batch` into the tables: parses the directives of every input
// file, records discards (and drops those results), removes suppressed
// findings, files each remaining result under its query, writes the
// factories dump when the session asks for one, and installs
// `preloaded_upstream` (when it holds a table) as the upstream table. The
// results that were collected stay in `batch`. Throws what reading an input
// file, the filter set and writing the dump throw.
void CollectResults(std::deque<LintResultsFactoryCache::Result>& batch,
                    std::vector<LandingState::Discard>& discards,
                    const std::shared_ptr<SessionContext>& session,
                    std::optional<NoCheck>& current_nocheck,
                    std::optional<NoCheck>& upstream_nocheck,
                    LintAnalyticsCollector& analytics,
                    CollectedResults& current_results,
                    CollectedResults& upstream_results,
                    const std::optional<CollectedResults>& preloaded_upstream);

// The runner's consumer of the result cache. The lint service reads its
// public state under `mutex_` (and `failures_mutex_` inside it) while a run
// goes on.
class IncrementalResultHandler
    : public LintResultsFactoryCache::LintResultConsumer {
 public:
  explicit IncrementalResultHandler(std::shared_ptr<SessionContext> session);
  ~IncrementalResultHandler() override;

  // Consume()
  //
  // Collects a batch into the handler's tables and records which of its
  // queries count towards the run; does nothing while `collecting_` is
  // false. Called by lint tasks on worker threads.
  void Consume(std::vector<LintResultsFactoryCache::Result> results) override;

  // AddFailuresFunc()
  //
  // The task manager's failure callback, writing report files into `dir`.
  // It must not outlive this handler.
  TaskFailureCallback AddFailuresFunc(const std::filesystem::path& dir);

  std::optional<NoCheck> current_nocheck_;
  std::optional<NoCheck> upstream_nocheck_;
  CollectedResults current_results_;
  CollectedResults upstream_results_;
  // Queries whose result arrived and counts towards the run.
  absl::flat_hash_set<LinterQueryResult> seen_queries_;
  std::shared_ptr<SessionContext> session_context_;
  std::vector<LandingState::Discard> discards_;
  std::vector<TaskFailureReport> task_failures_;
  // Guards task_failures_ only; taken after mutex_, never before.
  std::mutex failures_mutex_;
  LintAnalyticsCollector analytics_;
  HoldTheLineMode htl_mode_ = HoldTheLineMode::kLine;
  // Off while nobody reads the tables during a run: the runner collects
  // every result at the run's end anyway.
  std::atomic<bool> collecting_ = true;
  // Guards everything else.
  std::mutex mutex_;
};

}  // namespace torvy::cli::lint
