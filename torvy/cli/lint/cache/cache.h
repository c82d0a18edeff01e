// The lint result cache and the task graph of one lint run. A run's queries
// are grouped into chunks of targets that one linter invocation handles
// (MakeBuckets), each target's inputs are scanned and hashed into a cache
// key (MakeIncludeScan), and lint tasks serve each target from the on-disk
// store, wait for another run that is linting the same key, or run the
// linter once for the rest (MakeLint, Lint). One aggregate task collects
// every result. One cache serves every session and the file monitor.
//
//   auto cache = std::make_shared<LintResultsFactoryCache>(results_dir);
//   auto aggregate = cache->MakeLintTasks(execution, queries, consumer, {});
//   ... execute execution->task_manager_ ...
//   auto results = *base::Output<std::vector<Result>>(aggregate);
#pragma once

#include <absl/container/flat_hash_map.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/base/persistence/disk_lru.h"
#include "torvy/cli/lint/context/linter_hash.h"
#include "torvy/cli/lint/context/linter_query.h"
#include "torvy/cli/lint/definition/lint_action.h"
#include "torvy/cli/lint/results/lint_results.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::base {
class TaskContextBase;
struct ProcessCancellationHandler;
}  // namespace torvy::base

namespace torvy::cli::lint {

class Canceller;
class ExecutionContext;
class Linter;

// Where a linter runs and how it names its target there.
struct RunFromResult {
  base::RelativePath run_from;  // from the repository root; empty: the root
  base::RelativePath target;    // the query's path from `run_from`
};

// ComputeRunFrom()
//
// The directory the query's command runs from, by the command's run_from
// rule; the root with the path unchanged when the rule finds nothing.
// Throws GslException for a rule without its argument or with a regular
// expression that does not compile, and what RelativePath throws for a
// target outside a configured directory.
RunFromResult ComputeRunFrom(const base::AbsolutePath& root,
                             const LinterQueryResult& query,
                             ExecutionContext& context);

class LintResultsFactoryCache
    : public std::enable_shared_from_this<LintResultsFactoryCache> {
 public:
  // One target of a chunk.
  struct BucketTarget {
    LinterQueryResult query;
    std::string path_in_run_from;
  };

  // Up to 64 targets that one invocation of one command lints together.
  struct MakeBucketsResult {
    const Linter* linter = nullptr;
    base::RelativePath run_from;
    std::string file_group_name;
    bool upstream = false;  // lints the upstream tree
    std::vector<BucketTarget> targets;
  };

  // The inputs and cache key of one target.
  struct IncludeScanResult {
    KnownInputs known_inputs;
    base::ContentHash command_hash;
    base::ContentHash inputs_hash;
    bool has_cache_key = false;
    // The compiler could not list the headers (no compile command, or the
    // compiler stopped on the source): the inputs are not all known, so the
    // result is not cached and the run sees the whole tree.
    bool headers_unknown = false;
    // The target's configuration makes its run read the repository: it is
    // keyed on the repository's files and runs on the whole tree.
    bool reads_repository = false;
    // Files outside the repository such a run reads (a script's source
    // named by its absolute path), by their absolute paths.
    std::vector<std::string> outside_inputs;
    // Read before any input was hashed: a file written after it may have
    // been hashed in its new state or its old one.
    std::filesystem::file_time_type scanned_at{};
  };

  // What the compiler scan of one target found.
  struct CompilerIncludes {
    KnownInputs inputs;
    // False when the compiler could not list the headers.
    bool listed = true;
  };

  struct MakeIncludeScanResult {
    MakeBucketsResult bucket_result;
    // Per target, in order: the task whose output is its IncludeScanResult.
    std::vector<std::shared_ptr<base::TaskContextBase>> include_tasks;
    // The linter's preparation tasks for the chunk.
    std::vector<std::shared_ptr<base::TaskContextBase>> prerequisites;
  };

  struct LintResult {
    KnownInputs known_inputs;
    std::shared_ptr<const LintResultsFactory> factory;  // may be empty
    // Files written after this time make the result stale.
    std::filesystem::file_time_type started{};
    LintAction action;
    LinterQueryResult target;
    // The result cache holds it: it was read from there or stored there.
    bool kept_in_cache = false;
    // Its run read the repository (by its command or its settings): any
    // file of it may change the result.
    bool reads_repository = false;
    // What it read outside the repository (IncludeScanResult).
    std::vector<std::string> outside_inputs;
  };

  struct Discard {
    std::string file_path;
    std::string linter_name;
    DiscardReason reason = DiscardReason::kModified;
  };

  struct Result {
    LintResult lint_result;
    // Set when a file changed or vanished while linting: the result must
    // be thrown away.
    std::optional<Discard> discard;
    bool upstream = false;
  };

  // Receives each lint task's results as soon as it ends.
  class LintResultConsumer {
   public:
    virtual ~LintResultConsumer() = default;
    virtual void Consume(std::vector<Result> results) = 0;
  };

  // Seams for tests; every member may be empty.
  struct Hooks {
    // Sees each target that missed the disk once this call claimed it or
    // found it claimed, with no lock held; lets tests order calls.
    std::function<void(const LinterQueryResult& target)> on_claim;
  };

  // Entries live below `results_dir`, 16 per bucket. Nothing is read yet.
  // Held by shared pointer: its tasks keep it alive.
  explicit LintResultsFactoryCache(base::AbsolutePath results_dir,
                                   Hooks hooks = {});

  LintResultsFactoryCache(const LintResultsFactoryCache&) = delete;
  LintResultsFactoryCache& operator=(const LintResultsFactoryCache&) = delete;

  // MakeLintTasks()
  //
  // Builds the run's whole graph on the execution's task manager and
  // returns the aggregate task, whose output lists every result of the lint
  // tasks that finished and were not cancelled. Runs nothing.
  std::shared_ptr<base::TaskContextBase> MakeLintTasks(
      const std::shared_ptr<ExecutionContext>& context,
      const std::vector<LinterQueryResult>& queries,
      std::shared_ptr<LintResultConsumer> consumer,
      std::shared_ptr<Canceller> canceller);

  // MakeBuckets()
  //
  // Groups the queries into chunks by command, run-from directory, file
  // group and tree: each group gets the share of the session's jobs that
  // its targets are of the run's, in chunks of at most 64 targets (and,
  // where there are enough, at least 4) that keep those jobs busy alike.
  static std::vector<MakeBucketsResult> MakeBuckets(
      ExecutionContext& context, const std::vector<LinterQueryResult>& queries);

  // MakeIncludeScan()
  //
  // Adds (or reuses, by key) the scan tasks of each target of `chunk`.
  MakeIncludeScanResult MakeIncludeScan(
      const std::shared_ptr<ExecutionContext>& context,
      const MakeBucketsResult& chunk,
      const std::shared_ptr<Canceller>& canceller);

  // MakeLint()
  //
  // The chunk's lint tasks, each running Lint(): one batch task, or one
  // per target, with per-target fallbacks for a failed batch.
  std::vector<std::shared_ptr<base::TaskContextBase>> MakeLint(
      const std::shared_ptr<ExecutionContext>& context,
      const MakeIncludeScanResult& scan,
      const std::shared_ptr<LintResultConsumer>& consumer,
      const std::shared_ptr<Canceller>& canceller);

  // MakeAggregate()
  //
  // Adds the task that collects the results of `lint_tasks` once all of
  // them ended, failed or cancelled ones included.
  std::shared_ptr<base::TaskContextBase> MakeAggregate(
      const std::shared_ptr<ExecutionContext>& context,
      std::vector<std::shared_ptr<base::TaskContextBase>> lint_tasks);

  // Lint()
  //
  // One result per target of the chunk: served from disk, taken from the
  // call that is linting the same key, or from one run of the linter over
  // all the others. Results go to `consumer` (may be null) before they are
  // returned. A discarded result is returned with its discard record and
  // neither stored nor given to waiters as valid. Every key this call
  // claims is settled (value or exception) before it waits for any other
  // call, so no two calls wait on each other. Throws what the linter
  // throws; a failure while an input changed becomes a DiscardError.
  std::vector<Result> Lint(
      ExecutionContext& context, const MakeIncludeScanResult& scan,
      LintAction action, std::shared_ptr<LintResultConsumer> consumer,
      std::shared_ptr<base::ProcessCancellationHandler> cancellation);

  base::DiskLru& disk_lru() { return disk_lru_; }

 private:
  // What the call linting a key hands its waiters.
  struct Shared {
    std::shared_ptr<const LintResultsFactory> factory;
    std::optional<Discard> discard;
    // Stored under the key: a waiter's run may be kept as a memo, as the
    // owner's may.
    bool kept_in_cache = false;
  };

  std::mutex in_progress_mutex_;
  // Keys being linted now, by (command hash, inputs hash).
  absl::flat_hash_map<base::DiskLru::Key, std::shared_future<Shared>>
      in_progress_;
  base::DiskLru disk_lru_;
  Hooks hooks_;
};

// LongestFirst()
//
// The indexes of `chunks` in the order their runs are to start: the runs
// expected to take longest first (a command that reads the repository over
// several files, then targets that run alone by their contents, then chunks
// of more targets), equal ones in their order.
std::vector<size_t> LongestFirst(
    const std::vector<LintResultsFactoryCache::MakeBucketsResult>& chunks);

}  // namespace torvy::cli::lint
