#include "torvy/cli/lint/runner/runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "torvy/base/download/download.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/feature_flags.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/hardware/env_switches.h"
#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/context/cancellation.h"
#include "torvy/cli/lint/context/execution_context.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/landing/issue_steps.h"
#include "torvy/cli/lint/results/result_discard.h"
#include "torvy/cli/lint/runner/run_memo.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/log.h"
#include "torvy/cli/source_control/source_control.h"

namespace torvy::cli::lint {
namespace {

using Result = LintResultsFactoryCache::Result;

bool IsCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const LintCancellationException&) {
    return true;
  } catch (...) {
    return false;
  }
}

base::FeatureFlags* FeatureFlagsFor(const SessionContext& session) {
  bool enabled;
  if (base::GetEnv("TORVY_TELEMETRY")) {
    enabled = base::ReadEnvEnum(false, "TORVY_TELEMETRY") !=
              base::TelemetryMode::OFF;
  } else {
    enabled = session.app_context_ != nullptr &&
              session.app_context_->IsTelemetryEnabled();
  }
  return enabled ? base::GetProcessFeatureFlags() : nullptr;
}

// Where failed tasks' error reports go.
std::filesystem::path ReportDirectory(const SessionContext& session) {
  const context::AppContext* app = session.app_context_;
  if (app != nullptr && app->paths) return app->paths->repo_out_dir;
  return base::GetTempRoot();
}

// Failure reports kept in the repository's report directory: the newest
// ones, none older than a week, so that failing checks cannot fill it up.
constexpr size_t kKeptReports = 500;
constexpr auto kReportLifetime = std::chrono::hours(24 * 7);

void PruneOldReports(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code error;
  std::vector<std::pair<fs::file_time_type, fs::path>> reports;
  for (fs::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().extension() != ".yaml") continue;
    std::error_code entry_error;
    if (!it->is_regular_file(entry_error)) continue;
    const fs::file_time_type written = it->last_write_time(entry_error);
    if (entry_error) continue;
    reports.emplace_back(written, it->path());
  }
  std::sort(reports.begin(), reports.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  const fs::file_time_type cutoff =
      fs::file_time_type::clock::now() - kReportLifetime;
  for (size_t i = 0; i < reports.size(); ++i) {
    if (i < kKeptReports && reports[i].first >= cutoff) continue;
    std::error_code remove_error;  // one gone already is fine
    fs::remove(reports[i].second, remove_error);
  }
}

// Prunes on a thread of its own, one prune at a time: after a cold run
// there are thousands of reports to remove, which the next check should
// not wait for.
void PruneOldReportsAside(const std::filesystem::path& dir) {
  static std::atomic<bool> pruning = false;
  if (pruning.exchange(true)) return;
  try {
    std::thread([dir] {
      PruneOldReports(dir);
      pruning = false;
    }).detach();
  } catch (const std::system_error&) {
    pruning = false;
    PruneOldReports(dir);
  }
}

}  // namespace

void BatchChannel::Push(Batch batch) {
  {
    std::lock_guard lock(mutex);
    batches.push_back(std::move(batch));
  }
  cv.notify_all();
}

void BatchChannel::Close() {
  {
    std::lock_guard lock(mutex);
    closed = true;
  }
  cv.notify_all();
}

std::optional<Batch> BatchChannel::Pop() {
  std::unique_lock lock(mutex);
  cv.wait(lock, [this] { return !batches.empty() || closed; });
  if (batches.empty()) return std::nullopt;
  Batch batch = std::move(batches.front());
  batches.pop_front();
  return batch;
}

Runner::Runner(std::shared_ptr<LintResultsFactoryCache> cache,
               std::shared_ptr<SessionContext> session_context,
               std::shared_ptr<boost::asio::thread_pool> thread_pool,
               std::shared_ptr<Canceller> canceller)
    : Runner(std::move(cache), std::move(session_context),
             ThreadPoolFactory(
                 [pool = std::move(thread_pool)] { return pool; }),
             std::move(canceller)) {}

Runner::Runner(std::shared_ptr<LintResultsFactoryCache> cache,
               std::shared_ptr<SessionContext> session_context,
               ThreadPoolFactory make_thread_pool,
               std::shared_ptr<Canceller> canceller)
    : RunnerState{
          .feature_flags_ = FeatureFlagsFor(*session_context),
          .cache_ = std::move(cache),
          .session_context_ = session_context,
          .make_thread_pool_ = std::move(make_thread_pool),
          .result_handler_ =
              std::make_shared<IncrementalResultHandler>(session_context),
          .canceller_ = std::move(canceller),
          .root_ = session_context->GetLintContext()->root(),
          .htl_mode_ =
              session_context->GetLintContext()->config().hold_the_line_mode} {
  htl_factories_ = FromHTLFactoriesPath(*session_context_);
}

Runner::~Runner() = default;

void Runner::Lint() {
  TakeRestoredResults();
  current_nocheck_.reset();
  upstream_nocheck_.reset();
  htl_result_.reset();
  // The review position points into a pending result.
  current_findings_.reset();
  pending_results_.clear();
  discards_.clear();
  analytics_.Reset();
  if (session_context_->status_reporter_) {
    session_context_->status_reporter_->Reset();
  }
  autofix_conflict_ = false;

  std::sort(to_lint_.begin(), to_lint_.end(),
            [](const base::RelativePath& a, const base::RelativePath& b) {
              return a.string() < b.string();
            });
  to_lint_.erase(std::unique(to_lint_.begin(), to_lint_.end()),
                 to_lint_.end());
  // Only a session's first run is a whole request; later ones lint what
  // its fixes rewrote.
  const bool first_run = queued_paths_.empty() && requeued_queries_.empty();
  queued_paths_.insert(to_lint_.begin(), to_lint_.end());
  PRECONDITION(std::all_of(to_lint_.cbegin(), to_lint_.cend(),
                           [](const base::RelativePath& path) {
                             return !path.empty();
                           }));
  {
    std::lock_guard lock(analytics_.mutex_);
    analytics_.files_checked_ += to_lint_.size();
  }

  const std::filesystem::path report_dir = ReportDirectory(*session_context_);
  if (session_context_->app_context_ != nullptr &&
      session_context_->app_context_->paths &&
      report_dir == session_context_->app_context_->paths->repo_out_dir) {
    PruneOldReportsAside(report_dir);
  }

  timespec started{};
  ::clock_gettime(CLOCK_REALTIME, &started);
  std::string memo_key = first_run ? MemoKey() : std::string();
  std::vector<base::RelativePath> linted;
  // The daemon's file watcher, for a session that lints the working tree
  // itself: while it has counted no change since a kept run's witnesses
  // were known to hold, the files in the directories it watches need no
  // stat.
  std::shared_ptr<source_control::WorkTreeWatch> watch;
  if (!memo_key.empty() && session_context_->source_control_ != nullptr &&
      session_context_->root_.path() ==
          session_context_->source_control_->root().path()) {
    watch = session_context_->source_control_->GetWorkTreeWatch();
  }
  if (!memo_key.empty()) {
    // Taken before any witness is looked at.
    std::optional<uint64_t> change_count;
    if (watch != nullptr) change_count = watch->ChangeCount();
    std::shared_ptr<const RunMemo> memo = memos_->Find(
        memo_key, session_context_->GetLintContext().get(), to_lint_);
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
    std::function<bool(const std::string&)> watched;
    std::optional<uint64_t> memo_count;
    if (memo != nullptr) memo_count = memos_->ChangeCount(*memo);
    if (memo_count && change_count && *change_count == *memo_count) {
      watched = [&watch](const std::string& directory) {
        return watch->Watches({directory});
      };
    }
    if (memo != nullptr &&
        (memo->expires == MicrosecondTime{} || now < memo->expires) &&
        WitnessesHold(session_context_->root_, memo->witnesses, watched)) {
      CLI_LOG(info, "Reusing the last run of this request: none of the {} "
              "files and directories it read has changed",
              memo->witnesses.size());
      // Each one looked at after the count was taken: until the watcher
      // counts another change, they need no look.
      if (!watched && change_count) memos_->Recount(*memo, *change_count);
      RestoreRun(std::move(memo));
      to_lint_.clear();
      AdvanceToNextFinding();
      return;
    }
    linted = to_lint_;
  }

  // Declared before the discovery call, whose release waits for the
  // discovery thread: the channel must outlive it.
  BatchChannel channel;
  std::future<void> discovery =
      std::async(std::launch::async, [this, &channel] {
        std::string upstream_ref = "HEAD";
        try {
          if (session_context_->upstream_info_ &&
              session_context_->upstream_info_->commit) {
            upstream_ref = session_context_->upstream_info_->commit->GetSha();
          }
        } catch (...) {
          channel.Close();
          throw;
        }
        ScanFilesystem(channel, upstream_ref);
      });

  if (thread_pool_ == nullptr) thread_pool_ = make_thread_pool_();
  base::TaskExecutor executor(thread_pool_,
                              result_handler_->AddFailuresFunc(report_dir));
  std::vector<std::shared_ptr<base::TaskContextBase>> all_tasks;
  std::vector<std::shared_ptr<base::TaskContextBase>> aggregates;
  // Tasks that running tasks make (a refused batch's single runs) join the
  // run here; all_tasks is shared with them until the executor is done.
  std::mutex all_tasks_mutex;
  auto execute_later = [&executor, &all_tasks,
                        &all_tasks_mutex](base::TaskManager& manager) {
    {
      std::lock_guard lock(all_tasks_mutex);
      all_tasks.insert(all_tasks.end(), manager.tasks().begin(),
                       manager.tasks().end());
    }
    executor.Execute(manager);
  };
  std::vector<std::shared_ptr<ExecutionContext>> executions;
  // The hook refers to this frame: no execution keeps it past the run.
  auto forget_hooks = [&executions] {
    for (const auto& execution : executions) execution->execute_later_ = {};
  };
  try {
    while (std::optional<Batch> batch = channel.Pop()) {
      for (const LinterQueryResult& query : batch->queries) {
        queued_paths_.insert(query.path);
        current_results_.erase(query);
        upstream_results_.erase(query);
      }
      batch->execution->execute_later_ = execute_later;
      executions.push_back(batch->execution);
      aggregates.push_back(cache_->MakeLintTasks(
          batch->execution, batch->queries, result_handler_, canceller_));
      base::TaskManager& manager = batch->execution->task_manager_;
      {
        std::lock_guard lock(all_tasks_mutex);
        all_tasks.insert(all_tasks.end(), manager.tasks().begin(),
                         manager.tasks().end());
      }
      executor.Execute(manager);
    }
  } catch (...) {
    // Tasks already started read the batches and the handler: let them end.
    executor.Wait();
    forget_hooks();
    throw;
  }
  executor.Wait();
  forget_hooks();

  // A run cut short (the client went away, the user skipped it) has no
  // result for what it did not finish, yet nothing failed: never kept.
  const bool cut_short = SortTaskFailures(all_tasks) ||
                         (canceller_ != nullptr && canceller_->cancelled_all());
  for (const auto& aggregate : aggregates) {
    std::optional<std::vector<Result>>& results =
        base::Output<std::vector<Result>>(aggregate);
    if (!results) continue;
    pending_results_.insert(pending_results_.end(),
                            std::make_move_iterator(results->begin()),
                            std::make_move_iterator(results->end()));
    results.reset();
  }
  discovery.get();

  StartNoChecks();
  CollectResults(pending_results_, discards_, session_context_,
                 current_nocheck_, upstream_nocheck_, analytics_,
                 current_results_, upstream_results_, htl_factories_);
  to_lint_.clear();
  // The run's end of the issue steps; each result went through their
  // first ones as it was collected.
  htl_result_ = std::make_shared<const HoldTheLineResult>(FinishIssues(
      session_context_, ToQueryResults(current_results_),
      ToQueryResults(upstream_results_), *current_nocheck_, *upstream_nocheck_,
      htl_mode_, notices_, !task_failures_.empty(), false));
  if (!memo_key.empty() && !cut_short) {
    // Counted before the witnesses are taken, which refuses any file changed
    // since the run began: a run that began as the watcher was still
    // scanning (a daemon's first) is kept with a count all the same.
    const std::optional<uint64_t> count_at_end =
        watch != nullptr ? watch->ChangeCount() : std::nullopt;
    if (std::shared_ptr<const RunMemo> memo =
            MemoOfRun(std::move(memo_key), std::move(linted), started,
                      count_at_end)) {
      memos_->Put(std::move(memo));
    }
  }
  AdvanceToNextFinding();
}

std::string Runner::MemoKey() const {
  const SessionContext& session = *session_context_;
  if (memos_ == nullptr || !session.options_.memo_key || htl_factories_ ||
      session.snapshot_ || result_handler_->collecting_) {
    return {};
  }
  std::string upstream = "none";
  if (session.upstream_info_ && session.upstream_info_->commit) {
    upstream = session.upstream_info_->commit->GetSha();
  } else if (session.upstream_error_) {
    return {};  // perhaps found by the next request
  }
  return *session.options_.memo_key + '\0' + upstream;
}

std::shared_ptr<const RunMemo> Runner::MemoOfRun(
    std::string key, std::vector<base::RelativePath> linted,
    const timespec& started, std::optional<uint64_t> change_count) {
  if (!notices_.empty() || !task_failures_.empty() || !discards_.empty()) {
    return nullptr;
  }
  auto memo = std::make_shared<RunMemo>();
  // Every queued file, even one no linter took: its content (a shebang)
  // or size decides which linters take it.
  std::vector<std::string> read;
  read.reserve(linted.size());
  for (const base::RelativePath& path : linted) read.push_back(path.string());
  for (const LintResultsFactoryCache::Result& result : pending_results_) {
    const LintResultsFactoryCache::LintResult& lint_result = result.lint_result;
    // What the cache does not keep (a command that reads the repository,
    // unknown headers) runs on every request.
    if (result.discard || !lint_result.kept_in_cache ||
        !lint_result.target.is_file) {
      return nullptr;
    }
    read.push_back(lint_result.target.path.string());
    for (const auto& [path, type] : lint_result.known_inputs) {
      read.push_back(path.string());
    }
    const MicrosecondTime expires = lint_result.action.cache_expiration;
    if (expires != MicrosecondTime{} &&
        (memo->expires == MicrosecondTime{} || expires < memo->expires)) {
      memo->expires = expires;
    }
  }
  for (const auto& [linter, files] : execution_files_) {
    read.insert(read.end(), files.begin(), files.end());
  }
  std::optional<std::vector<MemoWitness>> witnesses =
      TakeWitnesses(session_context_->root_, std::move(read), started);
  if (!witnesses) return nullptr;

  memo->key = std::move(key);
  memo->context = session_context_->GetLintContext();
  memo->to_lint = std::move(linted);
  memo->witnesses = std::move(*witnesses);
  memo->change_count = change_count;
  // What the review reads of each result it walks; it passes over the
  // others at once.
  for (const LintResultsFactoryCache::Result& result : pending_results_) {
    if (result.upstream || !result.lint_result.factory) continue;
    LintResultsFactoryCache::Result& kept = memo->pending_results.emplace_back();
    kept.lint_result.factory = result.lint_result.factory;
    kept.lint_result.started = result.lint_result.started;
    kept.lint_result.target = result.lint_result.target;
  }
  // Moved, not copied: this session reads them back from the memo only if
  // its fixes need them (TakeRestoredResults).
  memo->current_results = std::move(current_results_);
  memo->upstream_results = std::move(upstream_results_);
  current_results_.clear();
  upstream_results_.clear();
  memo->execution_files = execution_files_;
  memo->current_nocheck = current_nocheck_->files();
  memo->upstream_nocheck = upstream_nocheck_->files();
  memo->htl_result = htl_result_;
  memo->analytics.CopyRunFrom(analytics_);
  restored_ = memo;
  return memo;
}

void Runner::RestoreRun(std::shared_ptr<const RunMemo> memo) {
  pending_results_ = memo->pending_results;
  execution_files_ = memo->execution_files;
  StartNoChecks();
  current_nocheck_->files() = memo->current_nocheck;
  upstream_nocheck_->files() = memo->upstream_nocheck;
  htl_result_ = memo->htl_result;
  analytics_.CopyRunFrom(memo->analytics);
  // Only fixes need the tables of results; most sessions end without.
  restored_ = std::move(memo);
}

void Runner::StartNoChecks() {
  current_nocheck_.emplace(session_context_->root_);
  upstream_nocheck_.emplace(session_context_->upstream_info_
                                ? session_context_->upstream_info_->shadow_root
                                : session_context_->root_);
}

void Runner::TakeRestoredResults() {
  if (restored_ == nullptr) return;
  current_results_ = restored_->current_results;
  upstream_results_ = restored_->upstream_results;
  restored_.reset();
}

bool Runner::SortTaskFailures(
    const std::vector<std::shared_ptr<base::TaskContextBase>>& tasks) {
  bool cancelled = false;
  for (const auto& task : tasks) {
    const std::exception_ptr error = task->error();
    if (!error) {
      // Skipped with no failure before it, or behind a cancelled one.
      if (task->skipped()) {
        const std::exception_ptr before = task->predecessor_error();
        cancelled = cancelled || before == nullptr || IsCancellation(before);
      }
      continue;
    }
    try {
      std::rethrow_exception(error);
    } catch (const base::MissingDownloadException& e) {
      notices_.push_back({e.name(), e.what(), true});
    } catch (const base::UnsupportedPlatformException& e) {
      notices_.push_back({e.name(), e.what(), true});
    } catch (const DiscardError& e) {
      BuildDiscard(discards_, e, TaskName(*task),
                   session_context_->root_.string());
    } catch (const LintCancellationException&) {
      cancelled = true;
    } catch (const BatchFailureException&) {
    } catch (const std::exception& e) {
      try {
        HandleRethrownError(e, *task, ReportDirectory(*session_context_),
                            task_failures_);
      } catch (...) {
        CLI_LOG(warn,
                "Rethrowing original exception due to error while processing "
                "aggregate failures");
        std::rethrow_exception(error);
      }
    }
  }
  return cancelled;
}

void RequireUpstream(const SessionContext& session) {
  if (session.upstream_info_) return;
  if (session.upstream_error_) std::rethrow_exception(session.upstream_error_);
  throw base::UserException("Can not detect upstream commit");
}

QueryResults ToQueryResults(const CollectedResults& results) {
  QueryResults out;
  out.reserve(results.size());
  for (const auto& [query, result] : results) {
    LintResult converted;
    converted.known_inputs.reserve(result.known_inputs.size());
    for (const auto& [path, type] : result.known_inputs) {
      converted.known_inputs.emplace(path.string(), type);
    }
    converted.factory = result.factory;
    converted.query = query;
    // A file target's result names exactly the files the linter read.
    converted.exact_paths = query.is_file;
    out.emplace(query, std::move(converted));
  }
  return out;
}

}  // namespace torvy::cli::lint
