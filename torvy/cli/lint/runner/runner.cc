#include "torvy/cli/lint/runner/runner.h"

#include <sys/stat.h>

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
#include "torvy/cli/lint/context/linter_hash.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/landing/issue_steps.h"
#include "torvy/cli/lint/linters/diff_lint_results.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"
#include "torvy/cli/lint/results/file_overwrite_lint_results.h"
#include "torvy/cli/lint/results/result_discard.h"
#include "torvy/cli/lint/runner/run_memo.h"
#include "torvy/cli/log.h"
#include "torvy/cli/source_control/source_control.h"

namespace torvy::cli::lint {
namespace {

// More changed files than this since the last run of a request: it runs
// whole.
constexpr size_t kMaxChangedTargets = 64;

using Result = LintResultsFactoryCache::Result;

// The directory holding `path` (relative to the root), "" for the root.
std::string_view DirectoryOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view()
                                         : path.substr(0, slash);
}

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
    enabled =
        base::ReadEnvEnum(false, "TORVY_TELEMETRY") != base::TelemetryMode::OFF;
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

// Whether each finding and rewrite of `result` lies in its own target, so
// that its hold-the-line outcome depends on no other result.
bool InTarget(const LinterQueryResult& target,
              const LintResultsFactory* factory) {
  if (factory == nullptr) return true;
  const std::string& path = target.path.string();
  if (const auto* found =
          dynamic_cast<const DiagnosticsLintResults::Factory*>(factory)) {
    return std::all_of(found->diagnostics().begin(), found->diagnostics().end(),
                       [&path](const Diagnostic& d) {
                         return d.file_path.path.string() == path;
                       });
  }
  if (const auto* overwrite =
          dynamic_cast<const FileOverwriteLintResults::Factory*>(factory)) {
    return overwrite->path().string() == path;
  }
  if (const auto* diff =
          dynamic_cast<const DiffLintResults::Factory*>(factory)) {
    return diff->path().string() == path;
  }
  return true;
}

bool ResultsInTargets(const CollectedResults& results) {
  return std::all_of(results.begin(), results.end(), [](const auto& entry) {
    return entry.first.is_file &&
           InTarget(entry.first, entry.second.factory.get());
  });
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
    : Runner(
          std::move(cache), std::move(session_context),
          ThreadPoolFactory([pool = std::move(thread_pool)] { return pool; }),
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

  const auto before = [](const base::RelativePath& a,
                         const base::RelativePath& b) {
    return a.string() < b.string();
  };
  // A request's list comes sorted: one pass then.
  if (!std::is_sorted(to_lint_.begin(), to_lint_.end(), before)) {
    std::sort(to_lint_.begin(), to_lint_.end(), before);
  }
  to_lint_.erase(
      std::unique(to_lint_.begin(), to_lint_.end(),
                  [](const base::RelativePath& a, const base::RelativePath& b) {
                    // Equal text first: a path comparison walks the
                    // components.
                    return a.string() == b.string() || a == b;
                  }),
      to_lint_.end());
  // Only a session's first run is a whole request; later ones lint what
  // its fixes rewrote.
  const bool first_run = queued_paths_.empty() && requeued_queries_.empty();
  queued_paths_.insert(to_lint_.begin(), to_lint_.end());
  PRECONDITION(std::all_of(
      to_lint_.cbegin(), to_lint_.cend(),
      [](const base::RelativePath& path) { return !path.empty(); }));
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

  scan_signatures_.clear();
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
  // A kept run whose only changes are some of its targets: this run lints
  // those and takes the rest from it.
  std::shared_ptr<const RunMemo> base_memo;
  // The same, when this run holds the only reference: its tables are
  // moved here rather than copied.
  std::shared_ptr<RunMemo> owned_memo;
  absl::flat_hash_set<std::string> changed;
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
    // The directories holding a file the watcher saw change since the
    // witnesses held; nullopt when it cannot tell which files changed.
    std::optional<absl::flat_hash_set<std::string>> changed_directories;
    std::optional<std::vector<std::string>> changed_files;
    if (memo_count && change_count && *change_count == *memo_count) {
      changed_directories.emplace();
    } else if (memo_count && change_count && *change_count > *memo_count) {
      changed_files = watch->ChangedFiles(*memo_count, *change_count);
      if (changed_files) {
        changed_directories.emplace();
        for (const std::string& file : *changed_files) {
          changed_directories->emplace(DirectoryOf(file));
        }
      }
    }
    if (changed_directories) {
      // Whatever lies in a directory with a change is looked at again,
      // the directory itself included (a file may have come or gone).
      watched = [&watch, &changed_directories](const std::string& directory) {
        return !changed_directories->contains(directory) &&
               watch->Watches({directory});
      };
    }
    if (memo != nullptr &&
        (memo->expires == MicrosecondTime{} || now < memo->expires)) {
      const std::optional<
          std::vector<std::pair<const MemoWitness*, MemoWitness>>>
          differ = ChangedWitnesses(session_context_->root_, memo->witnesses,
                                    kMaxChangedTargets, watched);
      if (differ && differ->empty()) {
        CLI_LOG(info,
                "Reusing the last run of this request: none of the {} "
                "files and directories it read has changed",
                memo->witnesses.size());
        // Each one looked at after the count was taken, or seen unchanged
        // by the watcher until then: until it counts another change, they
        // need no look.
        if (change_count && change_count != memo_count) {
          memos_->Recount(*memo, *change_count);
        }
        RestoreRun(std::move(memo));
        to_lint_.clear();
        AdvanceToNextFinding();
        return;
      }
      // The list explains only what was counted before the stats: a change
      // made while they were taken may be missing from it.
      if (changed_files && watch->ChangeCount() != change_count) {
        changed_files.reset();
      }
      if (differ) {
        if (std::optional<absl::flat_hash_set<std::string>> targets =
                ChangedTargets(*memo, *differ,
                               changed_files ? &*changed_files : nullptr,
                               [&watch](const std::string& directory) {
                                 return watch->Watches({directory});
                               })) {
          CLI_LOG(info,
                  "Linting the {} changed files of the last run of this "
                  "request; the rest is as it was",
                  targets->size());
          changed = std::move(*targets);
          base_memo = std::move(memo);
        }
      }
    }
    if (base_memo != nullptr) owned_memo = memos_->Take(*base_memo);
    // The memo's list is the request's (RunMemos::Find).
    linted = owned_memo != nullptr ? std::move(owned_memo->to_lint) : to_lint_;
    if (base_memo != nullptr) {
      to_lint_.clear();
      for (const std::string& path : changed) to_lint_.emplace_back(path);
      std::sort(to_lint_.begin(), to_lint_.end(),
                [](const base::RelativePath& a, const base::RelativePath& b) {
                  return a.string() < b.string();
                });
      scan_signatures_ = owned_memo != nullptr
                             ? std::move(owned_memo->scan_signatures)
                             : base_memo->scan_signatures;
      for (const std::string& path : changed) scan_signatures_.erase(path);
      for (const auto& [linter, files] : base_memo->execution_files) {
        execution_files_[linter].insert(files.begin(), files.end());
      }
    }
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
  // The memo's findings of the changed targets, which this run replaces.
  absl::flat_hash_set<const Diagnostic*> replaced;
  if (base_memo != nullptr) {
    const auto is_changed = [&changed](const auto& entry) {
      return changed.contains(entry.first.path.string());
    };
    const auto note_replaced = [&replaced](const auto& entry) {
      if (const auto* factory =
              dynamic_cast<const DiagnosticsLintResults::Factory*>(
                  entry.second.factory.get())) {
        for (const Diagnostic& d : factory->diagnostics()) replaced.insert(&d);
      }
    };
    if (owned_memo != nullptr && current_results_.empty() &&
        upstream_results_.empty()) {
      current_results_ = std::move(owned_memo->current_results);
      upstream_results_ = std::move(owned_memo->upstream_results);
      absl::erase_if(current_results_, [&](const auto& entry) {
        if (!is_changed(entry)) return false;
        note_replaced(entry);
        return true;
      });
      absl::erase_if(upstream_results_, is_changed);
    } else {
      for (const auto* from :
           {&base_memo->current_results, &base_memo->upstream_results}) {
        CollectedResults& to = from == &base_memo->current_results
                                   ? current_results_
                                   : upstream_results_;
        for (const auto& entry : *from) {
          if (!is_changed(entry)) {
            to.insert(entry);
          } else if (from == &base_memo->current_results) {
            note_replaced(entry);
          }
        }
      }
    }
    if (owned_memo != nullptr) {
      current_nocheck_->files() = std::move(owned_memo->current_nocheck);
      upstream_nocheck_->files() = std::move(owned_memo->upstream_nocheck);
    } else {
      current_nocheck_->files() = base_memo->current_nocheck;
      upstream_nocheck_->files() = base_memo->upstream_nocheck;
    }
    // Read again, as the run reads its changed targets' upstream side again.
    for (const std::string& path : changed) {
      current_nocheck_->files().erase(path);
      upstream_nocheck_->files().erase(path);
    }
  }
  CollectResults(pending_results_, discards_, session_context_,
                 current_nocheck_, upstream_nocheck_, analytics_,
                 current_results_, upstream_results_, htl_factories_);
  collected_.clear();
  for (const Result& result : pending_results_) {
    collected_.push_back(result.lint_result.target.path);
  }
  // This run's own results, before the memo's join them.
  CollectedResults current_part;
  CollectedResults upstream_part;
  if (base_memo != nullptr) {
    for (const Result& result : pending_results_) {
      const CollectedResults& from =
          result.upstream ? upstream_results_ : current_results_;
      const auto found = from.find(result.lint_result.target);
      if (found == from.end()) continue;
      (result.upstream ? upstream_part : current_part).insert(*found);
    }
    MergeIntoMemo(*base_memo, owned_memo.get(), changed);
  }
  to_lint_.clear();
  const bool keep_memo = !memo_key.empty() && !cut_short;
  // The run's end of the issue steps; each result went through their
  // first ones as it was collected.
  std::optional<HoldTheLineResult> htl;
  if (base_memo != nullptr) {
    // The memo's outcome is taken apart rather than copied when nothing but
    // the memo this run took holds it.
    HoldTheLineResult* owned_htl =
        owned_memo != nullptr && owned_memo->htl_result.use_count() == 1
            ? const_cast<HoldTheLineResult*>(owned_memo->htl_result.get())
            : nullptr;
    htl = FinishChangedIssues(*base_memo, owned_htl, changed, current_part,
                              upstream_part, replaced);
  }
  if (htl) {
    // The changed targets' directives were marked in copies.
    results_in_targets_ = true;
    if (keep_memo) {
      memo_current_nocheck_ = std::move(current_nocheck_->files());
      memo_upstream_nocheck_ = std::move(upstream_nocheck_->files());
    }
  } else {
    results_in_targets_ = ResultsInTargets(current_results_) &&
                          ResultsInTargets(upstream_results_);
    if (keep_memo) {
      memo_current_nocheck_ = current_nocheck_->files();
      memo_upstream_nocheck_ = upstream_nocheck_->files();
    }
    htl = FinishIssues(session_context_, ToQueryResults(current_results_),
                       ToQueryResults(upstream_results_), *current_nocheck_,
                       *upstream_nocheck_, htl_mode_, notices_,
                       !task_failures_.empty(), false);
  }
  // Made as a HoldTheLineResult: a later run that owns the memo holding it
  // may take it apart (FinishChangedIssues).
  htl_result_ = std::make_shared<HoldTheLineResult>(std::move(*htl));
  if (keep_memo) {
    // Counted before the witnesses are taken, which refuses any file changed
    // since the run began: a run that began as the watcher was still
    // scanning (a daemon's first) is kept with a count all the same.
    const std::optional<uint64_t> count_at_end =
        watch != nullptr ? watch->ChangeCount() : std::nullopt;
    if (std::shared_ptr<const RunMemo> memo = MemoOfRun(
            std::move(memo_key), std::move(linted), started, count_at_end,
            base_memo.get(), base_memo != nullptr ? &changed : nullptr,
            owned_memo.get(), executions)) {
      memos_->Put(std::move(memo));
    }
  }
  owned_memo.reset();
  memo_current_nocheck_.clear();
  memo_upstream_nocheck_.clear();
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
    const timespec& started, std::optional<uint64_t> change_count,
    const RunMemo* base, const absl::flat_hash_set<std::string>* changed,
    RunMemo* owned_base,
    const std::vector<std::shared_ptr<ExecutionContext>>& executions) {
  if (!notices_.empty() || !task_failures_.empty() || !discards_.empty()) {
    return nullptr;
  }
  if (collected_.size() != analytics_.issue_counts_.size() ||
      collected_.size() != analytics_.LintActions().size()) {
    return nullptr;
  }
  auto memo = std::make_shared<RunMemo>();
  // Every queued file, even one no linter took: its content (a shebang)
  // or size decides which linters take it. A run on top of a memo read
  // what the memo read, and anew only its changed targets.
  std::vector<std::string> read;
  if (base == nullptr) {
    read.reserve(linted.size());
    for (const base::RelativePath& path : linted) read.push_back(path.string());
  } else {
    read.assign(changed->begin(), changed->end());
    memo->expires = base->expires;
    memo->shared_inputs = owned_base != nullptr
                              ? std::move(owned_base->shared_inputs)
                              : base->shared_inputs;
    memo->reads_repository = base->reads_repository;
    memo->repository_readers = base->repository_readers;
  }
  // The linters of this run's results: what each reads in its user's home
  // decides them too.
  std::vector<const Linter*> linters;
  for (const LintResultsFactoryCache::Result& result : pending_results_) {
    const LintResultsFactoryCache::LintResult& lint_result = result.lint_result;
    const std::string& target = lint_result.target.path.string();
    if (changed != nullptr && !changed->contains(target)) continue;
    // What the cache does not keep (a command that reads the repository,
    // unknown headers) runs on every request.
    if (result.discard || !lint_result.kept_in_cache ||
        !lint_result.target.is_file) {
      return nullptr;
    }
    read.push_back(target);
    if (const Linter* linter = lint_result.target.linter;
        linter != nullptr &&
        std::find(linters.begin(), linters.end(), linter) == linters.end()) {
      linters.push_back(linter);
    }
    if (lint_result.reads_repository) {
      const Linter* linter = lint_result.target.linter;
      if (!linter->command().reads_repository) {
        memo->reads_repository = true;
      } else if (std::find(memo->repository_readers.begin(),
                           memo->repository_readers.end(),
                           linter) == memo->repository_readers.end()) {
        memo->repository_readers.push_back(linter);
      }
    }
    for (const auto& [path, type] : lint_result.known_inputs) {
      read.push_back(path.string());
      if (path.string() != target) memo->shared_inputs.insert(path.string());
    }
    for (const std::string& path : lint_result.outside_inputs) {
      read.push_back(path);
    }
    const MicrosecondTime expires = lint_result.action.cache_expiration;
    if (expires != MicrosecondTime{} &&
        (memo->expires == MicrosecondTime{} || expires < memo->expires)) {
      memo->expires = expires;
    }
  }
  for (const auto& [linter, files] : execution_files_) {
    for (const std::string& file : files) {
      if (base != nullptr && base->shared_inputs.contains(file)) continue;
      read.push_back(file);
      memo->shared_inputs.insert(file);
    }
  }
  for (const Linter* linter : linters) {
    for (std::string& file :
         linter->UserConfigFiles(session_context_->environment_)) {
      read.push_back(std::move(file));
    }
  }
  // What a command that reads the repository may have read: the files its
  // key covers, and the directories whose listing shows a file come or
  // gone. A run on top of a memo took those of the memo's readers already.
  const base::AbsolutePath& root = session_context_->root_;
  // The walk of every file a key of this run made, if one did.
  std::shared_ptr<const std::vector<WalkedEntry>> walked;
  if (memo->reads_repository) {
    if ((base == nullptr || !base->reads_repository) && !linters.empty()) {
      for (const auto& execution : executions) {
        for (const Linter* linter : linters) {
          if (const auto digest = execution->FindSettingsDigest(linter);
              digest != nullptr && digest->repository_entries != nullptr) {
            walked = digest->repository_entries;
            break;
          }
        }
        if (walked != nullptr) break;
      }
      if (walked == nullptr) {
        for (std::string& path : ListRepositoryInputs(*linters.front(), root,
                                                      /*every_file=*/true)) {
          read.push_back(std::move(path));
        }
      }
    }
  } else {
    for (const Linter* reader : memo->repository_readers) {
      if (base != nullptr &&
          std::find(base->repository_readers.begin(),
                    base->repository_readers.end(),
                    reader) != base->repository_readers.end()) {
        continue;
      }
      for (std::string& path : ListRepositoryInputs(*reader, root)) {
        read.push_back(std::move(path));
      }
    }
  }
  // A target written just before the run (a save, then a check) is looked
  // at again by the next request, which lints it on top of this run; what
  // more than one target reads keeps the run from being kept.
  const auto may_doubt = [&linted, &memo](const std::string& path) {
    const auto at =
        std::lower_bound(linted.begin(), linted.end(), path,
                         [](const base::RelativePath& a, const std::string& b) {
                           return a.string() < b;
                         });
    return at != linted.end() && at->string() == path &&
           !memo->shared_inputs.contains(path);
  };
  std::optional<std::vector<MemoWitness>> witnesses =
      TakeWitnesses(session_context_->root_, std::move(read), started,
                    may_doubt, walked.get());
  if (!witnesses) return nullptr;
  if (base != nullptr) {
    // The memo's witnesses, with the ones just taken in place of theirs.
    absl::flat_hash_set<std::string> retaken;
    for (const MemoWitness& witness : *witnesses) retaken.insert(witness.path);
    if (owned_base != nullptr) {
      witnesses->reserve(witnesses->size() + owned_base->witnesses.size());
      for (MemoWitness& witness : owned_base->witnesses) {
        if (!retaken.contains(witness.path)) {
          witnesses->push_back(std::move(witness));
        }
      }
    } else {
      for (const MemoWitness& witness : base->witnesses) {
        if (!retaken.contains(witness.path)) witnesses->push_back(witness);
      }
    }
  }

  memo->key = std::move(key);
  memo->context = session_context_->GetLintContext();
  memo->to_lint = std::move(linted);
  memo->witnesses = std::move(*witnesses);
  memo->change_count = change_count;
  // What the review reads of each result it walks; it passes over the
  // others at once.
  for (const LintResultsFactoryCache::Result& result : pending_results_) {
    if (result.upstream || !result.lint_result.factory) continue;
    LintResultsFactoryCache::Result& kept =
        memo->pending_results.emplace_back();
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
  memo->current_nocheck = std::move(memo_current_nocheck_);
  memo->upstream_nocheck = std::move(memo_upstream_nocheck_);
  memo->results_in_targets = results_in_targets_;
  memo->htl_result = htl_result_;
  {
    std::lock_guard lock(analytics_.mutex_);
    analytics_.ShareLintActions();
  }
  memo->analytics.CopyRunFrom(analytics_);
  // Both are this run's alone: the next one starts them anew.
  memo->collected = std::move(collected_);
  memo->scan_signatures = std::move(scan_signatures_);
  collected_.clear();
  scan_signatures_.clear();
  restored_ = memo;
  return memo;
}

std::optional<absl::flat_hash_set<std::string>> Runner::ChangedTargets(
    const RunMemo& memo,
    const std::vector<std::pair<const MemoWitness*, MemoWitness>>& differ,
    const std::vector<std::string>* changed_files,
    const std::function<bool(const std::string&)>& watches) const {
  const SessionOptions& options = session_context_->options_;
  if (options.sample_size != 0 || !requeued_queries_.empty() ||
      htl_factories_ || memo.reads_repository) {
    return std::nullopt;
  }
  const auto is_target = [&memo](std::string_view path) {
    const auto at =
        std::lower_bound(memo.to_lint.begin(), memo.to_lint.end(), path,
                         [](const base::RelativePath& a, std::string_view b) {
                           return a.string() < b;
                         });
    return at != memo.to_lint.end() && at->string() == path;
  };
  // The paths some result read, made once a directory needs them.
  std::optional<absl::flat_hash_set<std::string_view>> read;
  // Whether what changed in `directory` is only targets still there and
  // files that came and went unread: its listing then reads as before.
  const auto explained = [&](const std::string& directory) {
    if (changed_files == nullptr || !watches || !watches(directory)) {
      return false;
    }
    if (!read) {
      read.emplace();
      for (const MemoWitness& witness : memo.witnesses) {
        read->insert(witness.path);
      }
    }
    for (const std::string& file : *changed_files) {
      if (DirectoryOf(file) != directory) continue;
      struct stat info;
      const bool present =
          ::lstat((session_context_->root_.path() / file).c_str(), &info) == 0;
      if (present ? !(S_ISREG(info.st_mode) && is_target(file))
                  : read->contains(file)) {
        return false;
      }
    }
    return true;
  };
  absl::flat_hash_set<std::string> changed;
  std::vector<std::string_view> explained_directories;
  for (const auto& [before, now] : differ) {
    if (before->present && now.present && S_ISDIR(before->mode) &&
        S_ISDIR(now.mode) && before->link_inode == 0 && now.link_inode == 0 &&
        explained(before->path)) {
      explained_directories.push_back(before->path);
      continue;
    }
    // A file that came, went or changed kind, or a directory (a file added
    // or removed there), may change what other targets read.
    if (!before->present || !now.present || !S_ISREG(before->mode) ||
        !S_ISREG(now.mode) || before->link_inode != 0 || now.link_inode != 0 ||
        memo.shared_inputs.contains(before->path)) {
      return std::nullopt;
    }
    if (!is_target(before->path)) return std::nullopt;
    // A file that keys a result reading the repository changes it, and
    // those of every other target of its run.
    for (const Linter* reader : memo.repository_readers) {
      if (FeedsRepositoryKey(*reader, before->path)) return std::nullopt;
    }
    changed.insert(before->path);
  }
  // Each such directory is taken again with a target linted in it; one
  // without would stay changed in the memo, and is run whole instead.
  for (std::string_view directory : explained_directories) {
    const bool linted_in = std::any_of(changed.begin(), changed.end(),
                                       [directory](const std::string& path) {
                                         return DirectoryOf(path) == directory;
                                       });
    if (!linted_in) return std::nullopt;
  }
  // Its content may decide which linters take a file (a shebang, an empty
  // file, a size limit): the query must find what it found.
  std::vector<base::RelativePath> paths;
  paths.reserve(changed.size());
  for (const std::string& path : changed) paths.emplace_back(path);
  SeenTargets seen;
  absl::flat_hash_map<std::string, uint64_t> now;
  AddScanSignatures(session_context_->GetLintContext()->GetLintersFor(
                        paths, seen, ScanQueryOptions()),
                    now);
  for (const std::string& path : changed) {
    const auto before = memo.scan_signatures.find(path);
    const auto after = now.find(path);
    const uint64_t a =
        before == memo.scan_signatures.end() ? 0 : before->second;
    const uint64_t b = after == now.end() ? 0 : after->second;
    if (a != b) return std::nullopt;
  }
  return changed;
}

void Runner::MergeIntoMemo(const RunMemo& memo, RunMemo* owned,
                           const absl::flat_hash_set<std::string>& changed) {
  // This run's results, records and actions, by target, in its order.
  absl::flat_hash_map<std::string, std::vector<size_t>> fresh;
  for (size_t i = 0; i < collected_.size(); ++i) {
    fresh[collected_[i].string()].push_back(i);
  }
  std::deque<Result> results = std::move(pending_results_);
  std::deque<std::shared_ptr<LinterIssueCount>> counts;
  std::vector<LintAction> actions;
  {
    std::lock_guard lock(analytics_.mutex_);
    counts = std::move(analytics_.issue_counts_);
    actions = std::move(analytics_.OwnLintActions());
  }
  // The scan found for the changed targets what it found before
  // (ChangedTargets): the memo's lists are this run's.
  if (owned != nullptr) {
    analytics_.TakeRunFrom(owned->analytics);
  } else {
    analytics_.CopyRunFrom(memo.analytics);
  }
  std::lock_guard lock(analytics_.mutex_);
  std::deque<std::shared_ptr<LinterIssueCount>> old_counts =
      std::move(analytics_.issue_counts_);
  std::vector<LintAction> old_actions = std::move(analytics_.OwnLintActions());
  analytics_.issue_counts_.clear();
  analytics_.lint_actions_.clear();
  analytics_.lint_actions_.reserve(old_actions.size() + actions.size());
  std::vector<base::RelativePath> merged;
  merged.reserve(memo.collected.size() + collected_.size());
  absl::flat_hash_set<std::string> placed;
  // Each target's fresh entries where its old ones were: the order of a
  // whole run.
  const auto place = [&](const std::string& path) {
    if (!placed.insert(path).second) return;
    const auto found = fresh.find(path);
    if (found == fresh.end()) return;
    for (const size_t i : found->second) {
      merged.push_back(collected_[i]);
      analytics_.issue_counts_.push_back(std::move(counts[i]));
      analytics_.lint_actions_.push_back(std::move(actions[i]));
    }
  };
  for (size_t i = 0; i < memo.collected.size(); ++i) {
    const std::string& path = memo.collected[i].string();
    if (changed.contains(path)) {
      place(path);
      continue;
    }
    if (owned != nullptr) {
      merged.push_back(std::move(owned->collected[i]));
    } else {
      merged.push_back(memo.collected[i]);
    }
    analytics_.issue_counts_.push_back(std::move(old_counts[i]));
    LintAction& action =
        analytics_.lint_actions_.emplace_back(std::move(old_actions[i]));
    if (action.cache_hit == CacheHit::kNone) {
      // As a whole run would have had it: from the result cache, which
      // keeps whole milliseconds and no report.
      action.cache_hit = CacheHit::kLocal;
      action.report.reset();
      action.action_duration = action.action_duration / 1000 * 1000;
    }
  }
  for (const base::RelativePath& path : collected_) place(path.string());
  collected_ = std::move(merged);

  absl::flat_hash_map<std::string, std::vector<Result*>> fresh_results;
  for (Result& result : results) {
    fresh_results[result.lint_result.target.path.string()].push_back(&result);
  }
  placed.clear();
  const auto place_results = [&](const std::string& path) {
    if (!placed.insert(path).second) return;
    const auto found = fresh_results.find(path);
    if (found == fresh_results.end()) return;
    for (Result* result : found->second) {
      pending_results_.push_back(std::move(*result));
    }
  };
  for (size_t i = 0; i < memo.pending_results.size(); ++i) {
    const Result& result = memo.pending_results[i];
    const std::string& path = result.lint_result.target.path.string();
    if (changed.contains(path)) {
      place_results(path);
    } else if (owned != nullptr) {
      pending_results_.push_back(std::move(owned->pending_results[i]));
    } else {
      pending_results_.push_back(result);
    }
  }
  // Sorted, so that the order does not depend on the hash map's.
  std::vector<std::string> rest;
  for (const auto& [path, list] : fresh_results) {
    if (!placed.contains(path)) rest.push_back(path);
  }
  std::sort(rest.begin(), rest.end());
  for (const std::string& path : rest) place_results(path);
}

std::optional<HoldTheLineResult> Runner::FinishChangedIssues(
    const RunMemo& memo, HoldTheLineResult* owned,
    const absl::flat_hash_set<std::string>& changed,
    const CollectedResults& current_part, const CollectedResults& upstream_part,
    const absl::flat_hash_set<const Diagnostic*>& replaced) {
  if (!memo.results_in_targets || memo.htl_result == nullptr ||
      !ResultsInTargets(current_part) || !ResultsInTargets(upstream_part)) {
    return std::nullopt;
  }
  // The changed files' directives, in copies: the run's own stay unmarked
  // for the memo.
  NoCheck current_nocheck(current_nocheck_->root());
  NoCheck upstream_nocheck(upstream_nocheck_->root());
  for (const std::string& path : changed) {
    for (auto [from, to] :
         {std::pair{&*current_nocheck_, &current_nocheck},
          std::pair{&*upstream_nocheck_, &upstream_nocheck}}) {
      const auto found = from->files().find(path);
      if (found != from->files().end()) to->files().insert(*found);
    }
  }
  HoldTheLineResult part = FinishIssues(
      session_context_, ToQueryResults(current_part),
      ToQueryResults(upstream_part), current_nocheck, upstream_nocheck,
      htl_mode_, notices_, !task_failures_.empty(), false);

  // The memo's outcome for the other targets, and the part's for these.
  const HoldTheLineResult& before = *memo.htl_result;
  PRECONDITION(owned == nullptr || owned == &before);
  HoldTheLineResult merged;
  LandingState& state = merged.landing_state;
  state.compare_to_upstream = part.landing_state.compare_to_upstream;
  const auto kept = [&changed](const LandingState::FileIssue& issue) {
    return !changed.contains(issue.target_path.string());
  };
  for (const auto* from : {&before.landing_state.issues,
                           &before.landing_state.unformatted_files}) {
    const bool issues = from == &before.landing_state.issues;
    auto& to = issues ? state.issues : state.unformatted_files;
    const auto& added = issues ? part.landing_state.issues
                               : part.landing_state.unformatted_files;
    to.reserve(from->size() + added.size());
    if (owned != nullptr) {
      auto& taken = issues ? owned->landing_state.issues
                           : owned->landing_state.unformatted_files;
      for (LandingState::FileIssue& issue : taken) {
        if (kept(issue)) to.push_back(std::move(issue));
      }
    } else {
      std::copy_if(from->begin(), from->end(), std::back_inserter(to), kept);
    }
  }
  for (const LandingState::Discard& discard : before.landing_state.discards) {
    if (!changed.contains(discard.file_path.string())) {
      state.discards.push_back(discard);
    }
  }
  std::move(part.landing_state.issues.begin(), part.landing_state.issues.end(),
            std::back_inserter(state.issues));
  std::move(part.landing_state.unformatted_files.begin(),
            part.landing_state.unformatted_files.end(),
            std::back_inserter(state.unformatted_files));
  std::move(part.landing_state.discards.begin(),
            part.landing_state.discards.end(),
            std::back_inserter(state.discards));

  absl::flat_hash_set<const Diagnostic*> gone = replaced;
  merged.made_results.reserve(before.made_results.size());
  for (const auto& [path, factory] : before.made_results) {
    if (changed.contains(path)) {
      if (const auto* found =
              dynamic_cast<const DiagnosticsLintResults::Factory*>(
                  factory.get())) {
        for (const Diagnostic& d : found->diagnostics()) gone.insert(&d);
      }
    } else {
      merged.made_results.emplace(path, factory);
    }
  }
  for (auto [from, added, to] :
       {std::tuple{&before.new_diagnostics, &part.new_diagnostics,
                   &merged.new_diagnostics},
        std::tuple{&before.existing_diagnostics, &part.existing_diagnostics,
                   &merged.existing_diagnostics}}) {
    to->reserve(from->size() + added->size());
    for (const Diagnostic* d : *from) {
      if (!gone.contains(d)) to->insert(d);
    }
    to->insert(added->begin(), added->end());
  }
  for (auto& [path, factory] : part.made_results) {
    merged.made_results.insert_or_assign(path, std::move(factory));
  }
  return merged;
}

void Runner::RestoreRun(std::shared_ptr<const RunMemo> memo) {
  // The walk passes over a result without findings at once: it has nothing
  // to offer nor a file to look at.
  pending_results_.clear();
  for (const Result& result : memo->pending_results) {
    if (!OffersNoFinding(result)) pending_results_.push_back(result);
  }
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
