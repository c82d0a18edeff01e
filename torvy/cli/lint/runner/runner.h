// The runner of one lint session: takes the paths the lint service queued,
// finds the linters that apply to them, hands the work to the result cache
// in batches, collects the results, holds them against the upstream, and
// then serves the landing state and the one-finding-at-a-time review with
// its fixes. Not thread-safe: the lint service serialises every call on a
// session's runner.
//
//   Runner runner(cache, session, pool, canceller);
//   runner.AddPaths(paths);
//   runner.Lint();
//   LandingState state = runner.ComputeLandingState();
//   while (runner.current_findings()) runner.ApplyCurrentFinding(0);
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/cache/cache.h"
#include "torvy/cli/lint/context/linter_query.h"
#include "torvy/cli/lint/definition/lint_settings.h"
#include "torvy/cli/lint/landing/hold_the_line_result.h"
#include "torvy/cli/lint/landing/hold_the_line_types.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/lint/landing/lint_analytics_collector.h"
#include "torvy/cli/lint/landing/nocheck.h"
#include "torvy/cli/lint/landing/task_failure.h"
#include "torvy/cli/lint/results/lint_results.h"
#include "torvy/cli/lint/runner/incremental_result_handler.h"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace torvy::base {
class FeatureFlags;
}  // namespace torvy::base

namespace torvy::cli::source_control {
class SourceControl;
}  // namespace torvy::cli::source_control

namespace torvy::cli::lint {

namespace proto::v1 {
class HoldTheLineUpstream;
class LandingState;
}  // namespace proto::v1

class Canceller;
class ExecutionContext;
class Linter;
struct MemoWitness;
struct RunMemo;
class RunMemos;
class SessionContext;

// The backups of files that applied fixes changed, for RestoreFiles.
struct FileBackups {
  // Repository-relative path -> name of its backup file in `dir_`; a file
  // keeps the copy taken before its first change.
  absl::flat_hash_map<std::string, std::string> files_;
  base::AbsolutePath root_;
  // Private, and removed with its content when the record goes.
  base::AutoDeleteDir dir_;
};

// One batch of a run, from discovery to the runner.
struct Batch {
  std::shared_ptr<ExecutionContext> execution;
  std::vector<LinterQueryResult> queries;
};

// Carries batches from discovery to the run; closed once discovery ends.
struct BatchChannel {
  std::deque<Batch> batches;
  bool closed = false;
  std::condition_variable cv;
  std::mutex mutex;

  // Appends at the back and wakes every waiter.
  void Push(Batch batch);
  // Marks the channel closed and wakes every waiter.
  void Close();
  // The front batch, waiting while the channel is empty and open; nothing
  // once it is closed and empty.
  std::optional<Batch> Pop();
};

// What one stream of incremental landing states has sent so far, and the
// results it started from.
struct ResultStream {
  // The identity of each collected result when the stream started, to tell
  // a result that arrived since from one an earlier run left in the tables.
  absl::flat_hash_map<LinterQueryResult, const void*> current_before;
  absl::flat_hash_set<LinterQueryResult> streamed;
};

// The path groups of Runner::QueryLinters().
using QueriesByPath =
    std::vector<std::pair<base::RelativePath, std::vector<LinterQueryResult>>>;

// The runner's state, a private base of Runner: its own stage's code reads
// and writes it, its tests reach it through RunnerTestPeer
// (runner_peer_testing.h), and everything else uses the runner's calls.
struct RunnerState {
  using ThreadPoolFactory =
      std::function<std::shared_ptr<boost::asio::thread_pool>()>;

  base::FeatureFlags* feature_flags_ = nullptr;
  std::shared_ptr<LintResultsFactoryCache> cache_;
  std::shared_ptr<SessionContext> session_context_;
  std::shared_ptr<boost::asio::thread_pool> thread_pool_;
  ThreadPoolFactory make_thread_pool_;
  // The last run's results in batch order; the review consumes the front.
  std::deque<LintResultsFactoryCache::Result> pending_results_;
  // The review position over the front pending result; null: none.
  std::unique_ptr<LintResults> current_findings_;
  std::vector<TaskFailureReport> task_failures_;
  std::deque<LandingState::Notice> notices_;
  LintAnalyticsCollector analytics_;
  // Per linter command: files its execution depends on besides targets.
  absl::flat_hash_map<const Linter*, absl::flat_hash_set<std::string>>
      execution_files_;
  std::vector<base::RelativePath> to_lint_;
  // Per path the last scan queried: a digest of the queries it found.
  absl::flat_hash_map<std::string, uint64_t> scan_signatures_;
  // Queries to run again because an input file was overwritten.
  std::vector<LinterQueryResult> requeued_queries_;
  // Every path any run of this runner queued.
  absl::flat_hash_set<base::RelativePath> queued_paths_;
  CollectedResults current_results_;
  CollectedResults upstream_results_;
  // The files the finding at the review position touches.
  std::vector<std::string> current_files_;
  // Files written while the front pending result was applied.
  std::vector<std::string> written_files_;
  // Files written by finished results since the last re-queue.
  absl::flat_hash_set<std::string> overwritten_files_;
  std::vector<LandingState::Discard> discards_;
  std::optional<NoCheck> current_nocheck_;
  std::optional<NoCheck> upstream_nocheck_;
  // The directives of the last run as they were before its report of
  // unused ones, which marks them: what a run on top of its memo reads.
  NoCheck::Files memo_current_nocheck_;
  NoCheck::Files memo_upstream_nocheck_;
  // Whether each result of the last run keeps to its own target.
  bool results_in_targets_ = false;
  // Shared with the run memo, which keeps it as it is.
  std::shared_ptr<const HoldTheLineResult> htl_result_;
  std::optional<FileBackups> backups_;
  bool autofix_conflict_ = false;
  std::shared_ptr<IncrementalResultHandler> result_handler_;
  std::shared_ptr<Canceller> canceller_;
  base::AbsolutePath root_;
  HoldTheLineMode htl_mode_ = HoldTheLineMode::kLine;
  // The upstream results a factories file gave; none without one.
  std::optional<CollectedResults> htl_factories_;
  // Where the first run of a session with a memo key looks for the last
  // run of its request, and leaves its own; none: every run runs.
  std::shared_ptr<RunMemos> memos_;
};

class Runner : private RunnerState {
 public:
  // Reads the factories file the session names (FromHTLFactoriesPath) and
  // throws what that throws.
  Runner(std::shared_ptr<LintResultsFactoryCache> cache,
         std::shared_ptr<SessionContext> session_context,
         std::shared_ptr<boost::asio::thread_pool> thread_pool,
         std::shared_ptr<Canceller> canceller);
  // The same with the pool made by `make_thread_pool` on the first Lint():
  // a session with nothing to lint starts no threads.
  using RunnerState::ThreadPoolFactory;
  Runner(std::shared_ptr<LintResultsFactoryCache> cache,
         std::shared_ptr<SessionContext> session_context,
         ThreadPoolFactory make_thread_pool,
         std::shared_ptr<Canceller> canceller);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Lint()
  //
  // One run over the queued paths and re-queued queries: discovery, the
  // batches' lint tasks, collection and hold-the-line; leaves the review on
  // the first finding. Throws GslException for an empty queued path, and
  // rethrows a failure of discovery after the batches already sent ran.
  void Lint();

  // AddPaths()
  //
  // Queues the files source control reports at or under `paths` (resolved
  // against the repository root); returns how many were queued.
  uint64_t AddPaths(std::span<const base::RelativePath> paths);

  // QueueOverwritten()
  //
  // Queues the files that applied fixes wrote, and re-queues every collected
  // query that read one of them; returns how many paths were queued. A
  // session on a commit queues nothing: the commit did not change.
  uint64_t QueueOverwritten();

  // QueryLinters()
  //
  // The queries of the queued paths, grouped by path, without linting.
  QueriesByPath QueryLinters(bool enabled_only);

  // AdvanceToNextFinding()
  //
  // Moves the review position onto the next finding to review, dropping
  // finished and upstream results and those whose files are gone. A finding
  // that touches an already overwritten file is skipped and sets
  // `autofix_conflict_`.
  void AdvanceToNextFinding();

  // SkipCurrentFinding()
  //
  // Steps past the current finding; false when there is none.
  bool SkipCurrentFinding();

  // SkipAllFindings()
  //
  // Steps past every finding, as SkipCurrentFinding() until it returns
  // false would, with the same discards. While no fix has rewritten a file
  // no finding can be stale, so each result is dropped whole once made.
  void SkipAllFindings();

  // CurrentFixesApplicable()
  //
  // Whether the fixes of the current finding can be written: always, except
  // in a session on a snapshot, where every file they touch must be one the
  // snapshot shares with the work tree (the work-tree file equals the
  // snapshot's). False when there is no current finding.
  bool CurrentFixesApplicable();

  // ApplyCurrentFinding()
  //
  // Applies fix `index` of the current finding after backing up the files
  // it touches, stages them when the session lints the index, and moves on;
  // a finding whose fixes are not applicable is only stepped past. False
  // when there is no current finding.
  bool ApplyCurrentFinding(uint64_t index);

  // DiscardCurrentFinding()
  //
  // Records `error` as a discard of `linter_name`'s result and moves on to
  // the next finding.
  void DiscardCurrentFinding(const DiscardError& error,
                             const std::string& linter_name);

  // ComputeLandingState()
  //
  // The landing state of the last run completed with what the runner
  // collected since; empty before the first run. Without `lint_actions`
  // its actions are left out (the check statistics still count them), for
  // a caller that takes them from ForEachLintAction() instead of a copy.
  LandingState ComputeLandingState(bool lint_actions = true) const;
  // The same, with its issues and unformatted files appended to `issues`
  // instead of the state's lists: a caller that sends the state saves a copy
  // of every finding.
  LandingState ComputeLandingState(bool lint_actions,
                                   proto::v1::LandingState& issues) const;

  // ForEachLintAction()
  //
  // Calls `visit` with each action of the landing state, in its order.
  void ForEachLintAction(
      const std::function<void(const LintAction&)>& visit) const;

  // ScanFilesystem()
  //
  // Target discovery: sends the run's batches into `channel` and closes it,
  // also when it fails.
  void ScanFilesystem(BatchChannel& channel, const std::string& upstream_ref);
  // The query options of ScanFilesystem.
  LinterQueryOptions ScanQueryOptions() const;

  // QueueFiles()
  //
  // Queues `paths` for the next Lint() as they stand: no look at source
  // control, so a file it does not know (a buffer's) is queued too.
  void QueueFiles(std::vector<base::RelativePath> paths);

  // Whether the next Lint() has paths queued.
  bool HasQueuedFiles() const { return !to_lint_.empty(); }

  // Where the first run of a session with a memo key looks for the last
  // run of its request, and leaves its own; null: every run runs.
  void SetRunMemos(std::shared_ptr<RunMemos> memos) {
    memos_ = std::move(memos);
  }

  // The last run's hold-the-line result; null before the first run.
  const HoldTheLineResult* htl_result() const { return htl_result_.get(); }
  // The finding at the review position; null: none.
  LintResults* current_findings() const { return current_findings_.get(); }
  // A finding was skipped because an earlier fix overwrote its file.
  bool autofix_conflict() const { return autofix_conflict_; }
  // The current tree's collected results.
  const CollectedResults& current_results() const { return current_results_; }
  const std::shared_ptr<SessionContext>& session_context() const {
    return session_context_;
  }
  // Null when telemetry is off.
  base::FeatureFlags* feature_flags() const { return feature_flags_; }
  void set_feature_flags(base::FeatureFlags* flags) { feature_flags_ = flags; }
  // What the runner counted of its runs, for the analytics report.
  const LintAnalyticsCollector& analytics() const { return analytics_; }

  // RestoreFiles()
  //
  // Copies the backups of `files` back over them, in order: files restored
  // before a failing entry stay restored, and the backups stay for another
  // restore. Throws UserException when no fix made a backup, for a file
  // without one, and when a copy fails.
  void RestoreFiles(std::span<const base::RelativePath> files) const;

  // The incremental landing states of a Lint() running on another thread,
  // the calls of which may overlap it (runner_stream.cc).
  //
  //   ResultStream stream = runner.StartStream();
  //   ... while Lint() runs: Send(runner.CollectStreamCycle(stream, root));
  //
  // StartStream(): the results already collected do not count as arrived.
  ResultStream StartStream() const;
  // CollectStreamCycle(): the landing state of the results that completed
  // since the last cycle, with the actions and task failures recorded since.
  LandingState CollectStreamCycle(ResultStream& stream,
                                  const base::AbsolutePath& root);
  // SetCollecting(): off while nobody reads the tables during a run, so a
  // run collects its results once, at its end.
  void SetCollecting(bool collecting);

 private:
  friend struct RunnerTestPeer;

  // The memo the last run was restored from or kept in, until its result
  // tables are copied back.
  std::shared_ptr<const RunMemo> restored_;
  // The target of each result the last run collected, in its order.
  std::vector<base::RelativePath> collected_;
  // The key of this run in memos_; empty when it may not be reused.
  std::string MemoKey() const;
  // Takes the memo's outcome in place of a run.
  void RestoreRun(std::shared_ptr<const RunMemo> memo);
  // Fills the result tables from the memo a run was restored from.
  void TakeRestoredResults();
  // Empty ignore-directive tables for the current and the upstream tree.
  void StartNoChecks();
  // A memo of the run that just ended; null when it cannot be reused: a
  // failure, a result that did not come from the cache, a target that is
  // not one file, or an input that changed during the run. The run's walks
  // of the tree in `executions` are its witnesses where they serve.
  std::shared_ptr<const RunMemo> MemoOfRun(
      std::string key, std::vector<base::RelativePath> linted,
      const timespec& started, std::optional<uint64_t> change_count,
      const RunMemo* base = nullptr,
      const absl::flat_hash_set<std::string>* changed = nullptr,
      RunMemo* owned_base = nullptr,
      const std::vector<std::shared_ptr<ExecutionContext>>& executions = {});
  // The targets of `memo` whose change is all that differs since it was
  // taken, when a run of only them, put together with the rest of the memo,
  // is the whole run: each is a regular file still, that no other result
  // and no execution reads, and whose linter query finds what it found
  // then. Nothing otherwise. A changed directory that `watches` says the
  // watcher sees is explained by `changed_files`, the files it saw change
  // since then, when each of those in it is such a target or is gone and
  // was read by no result (a file saved through a new file put in its
  // place).
  std::optional<absl::flat_hash_set<std::string>> ChangedTargets(
      const RunMemo& memo,
      const std::vector<std::pair<const MemoWitness*, MemoWitness>>& differ,
      const std::vector<std::string>* changed_files = nullptr,
      const std::function<bool(const std::string&)>& watches = {}) const;
  // Puts the run of the changed targets together with `memo`: the result
  // tables, the directives, the execution files and the analytics of the
  // rest are the memo's, in the memo's order. `owned`, when this run holds
  // the only reference to `memo` (the same object), gives up its tables
  // rather than copies of them; so does `owned_base` to MemoOfRun.
  void MergeIntoMemo(const RunMemo& memo, RunMemo* owned,
                     const absl::flat_hash_set<std::string>& changed);
  // The issue steps of a run on top of `memo` for `part`, the results of
  // its changed targets, alone, put together with the memo's outcome for
  // the rest; nothing when a finding or rewrite of a result lies outside its
  // target, so that the rest may depend on the change. `replaced` are the
  // memo's findings of the changed targets. `owned`, the memo's outcome
  // when nothing else holds it, gives up its issues rather than copies.
  // ComputeLandingState() with `issues` (null: into the state).
  LandingState ComputeLandingState(bool lint_actions,
                                   proto::v1::LandingState* issues) const;
  std::optional<HoldTheLineResult> FinishChangedIssues(
      const RunMemo& memo, HoldTheLineResult* owned,
      const absl::flat_hash_set<std::string>& changed,
      const CollectedResults& current_part,
      const CollectedResults& upstream_part,
      const absl::flat_hash_set<const Diagnostic*>& replaced);
  // EmitBatch()
  //
  // Makes the batch's execution context, scans its targets' includes into
  // `execution_files_`, fills the analytics lists and sends it. `run_parts`:
  // how many batches of about this size the run comes in.
  void EmitBatch(BatchChannel& channel, const std::string& upstream_ref,
                 uint64_t& batch_number, std::vector<LinterQueryResult> queries,
                 size_t run_parts = 1);
  // Sorts the failed tasks of a run into notices, discards and reports.
  // True when any task was cancelled: the run is not whole.
  bool SortTaskFailures(
      const std::vector<std::shared_ptr<base::TaskContextBase>>& tasks);
};

// AddScanSignatures()
//
// Adds a digest of each query (its command, why it would be skipped, its
// file group) to its path's entry of `signatures`.
void AddScanSignatures(const std::vector<LinterQueryResult>& queries,
                       absl::flat_hash_map<std::string, uint64_t>& signatures);

// RequireUpstream()
//
// Returns when the session knows its upstream; else rethrows the error that
// kept it from finding one, or throws UserException "Can not detect
// upstream commit".
void RequireUpstream(const SessionContext& session);

// ToQueryResults()
//
// The collected results in the form hold-the-line compares.
QueryResults ToQueryResults(const CollectedResults& results);

// FromHTLFactoriesPath()
//
// The upstream results of the factories file the session names; nothing
// when it names none. Throws the file's read error, ExternalException
// "Failed to parse upstream from previous upload at ..." for bytes that do
// not parse, and std::runtime_error "No matching LinterInputType enum".
std::optional<CollectedResults> FromHTLFactoriesPath(
    const SessionContext& session);

// ConvertHTLFactoriesFromProto()
//
// The results of a factories message; entries whose linter command the
// configuration lacks, or whose result cannot be rebuilt, are skipped.
CollectedResults ConvertHTLFactoriesFromProto(
    const proto::v1::HoldTheLineUpstream& message,
    const SessionContext& session);

// WriteHTLFactories()
//
// Saves `results` as a factories file at `path`: written to a temporary
// file beside it and renamed into place, so a reader never sees a partial
// file. Throws when the message cannot be serialized or written; the file
// at `path` is then left as it was.
void WriteHTLFactories(
    const std::string& path,
    const std::shared_ptr<source_control::SourceControl>& source_control,
    const CollectedResults& results);

}  // namespace torvy::cli::lint
