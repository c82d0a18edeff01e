/*
 * Turns file system events inside a repository into lint runs that fill the lint cache ahead of
 * time. Watcher callbacks only record paths under a mutex and push a deadline on; one linting
 * thread waits for the events to settle, swaps the collected sets out and processes them as a
 * batch. A batch first handles deletions that end the daemon, then informs the other file
 * watchers, asks source control which paths differ, and hands those to a task pool. Batches still
 * running are kept in a list that the linting thread uses without a lock, so the destructor joins
 * that thread before touching it.
 */
#include "torvy/cli/lint/monitor/monitor.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "torvy/base/files/file_watcher.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/cache/cache.h"
#include "torvy/cli/lint/context/cancellation.h"
#include "torvy/cli/lint/context/execution_context.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/context/session_options.h"
#include "torvy/cli/log.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/process/launch.h"
#include "torvy/cli/source_control/source_control.h"
#include "torvy/proto/v1/status.pb.h"

namespace torvy::cli::lint {
namespace {

// Half the machine, so interactive sessions keep room.
size_t BackgroundThreads() {
  // hardware_concurrency may return 0 when the count is unknown, and 1 / 2 is also 0, so the lower
  // bound keeps one thread; 8 cores give 4. The same number sizes the pool and each session's
  // num_jobs.
  return std::max<size_t>(1, std::thread::hardware_concurrency() / 2);
}

// Whether `path` holds ignore rules: a ".gitignore" anywhere, or git's own
// exclude file.
bool IsIgnoreFile(const std::string& path) {
  return path == ".git/info/exclude" || path == ".gitignore" ||
         path.ends_with("/.gitignore");
}

// Called from the constructor's initializer list, so a missing repository fails before the watcher
// or any thread exists. The deletion handlers rely on this check when they dereference
// app_context_.paths.
std::shared_ptr<source_control::SourceControl> SourceControlOf(
    context::AppContext& app) {
  if (app.paths == nullptr) {
    throw std::runtime_error("The file monitor needs a repository");
  }
  return app.GetSourceControl();
}

// The slash in the prefix matters: ".git/index" matches, while ".gitignore" and ".github/x" do not
// and can still be linted.
bool InGitDirectory(const std::string& path) {
  return path == ".git" || path.starts_with(".git/");
}

// The linters a session without `force` selects, for the monitor.
LinterQueryOptions BackgroundQueryOptions() {
  LinterQueryOptions options;
  options.exclude_ignored = true;
  options.exclude_lfs = true;
  options.exclude_git_ignored = true;
  options.enabled_only = true;
  options.exclude_empty = true;
  options.exclude_too_large = true;
  options.session_type = SessionType::kMonitor;
  options.session_scope = QueryScope::kAll;
  return options;
}

}  // namespace

// Lets the source control keep its last status of the whole tree while the
// watcher has seen nothing change; detached before the watcher stops.
class WatcherWatch final : public source_control::WorkTreeWatch {
 public:
  static constexpr std::chrono::milliseconds kFirstScanWait{250};

  explicit WatcherWatch(LinuxMonitorImpl* watcher) : watcher_(watcher) {}

  // An empty result means there is no count to rely on. The lock is held during the call into the
  // watcher, here and in the other methods, so Detach cannot return while a call is still using
  // the pointer.
  std::optional<uint64_t> ChangeCount() override {
    std::lock_guard lock(mutex_);
    if (watcher_ == nullptr) return std::nullopt;
    return watcher_->QuietChangeCount();
  }
  // A daemon's first check comes as the watcher starts: a short wait for
  // its first scan lets that check's status be kept for the next.
  void AwaitFirstScan() override {
    std::lock_guard lock(mutex_);
    if (watcher_ != nullptr) watcher_->WaitForFirstScan(kFirstScanWait);
  }
  bool Watches(const std::vector<std::string>& directories) override {
    std::lock_guard lock(mutex_);
    return watcher_ != nullptr && watcher_->WatchesAll(directories);
  }
  std::optional<std::vector<std::string>> ChangedFiles(uint64_t from,
                                                       uint64_t to) override {
    std::lock_guard lock(mutex_);
    if (watcher_ == nullptr) return std::nullopt;
    return watcher_->ChangedFiles(from, to);
  }
  // Waits for a running call to end, which can take up to kFirstScanWait if that call is
  // AwaitFirstScan. Afterwards the object may outlive the watcher, as each method then answers
  // without it.
  void Detach() {
    std::lock_guard lock(mutex_);
    watcher_ = nullptr;
  }

 private:
  std::mutex mutex_;
  // Not owned; null once detached. Guarded by mutex_.
  LinuxMonitorImpl* watcher_;
};

// Members are initialized in the order the class declares them, whatever the order here:
// source_control_ has to precede repo_root_ and watcher_, and options_ has to precede watcher_,
// since their initializers read them.
Monitor::Monitor(context::AppContext& app,
                 std::shared_ptr<LintResultsFactoryCache> cache,
                 std::vector<std::shared_ptr<base::FileWatcher>> watchers,
                 std::function<void()> keep_alive, MonitorOptions options)
    : app_context_(app),
      cache_(std::move(cache)),
      watchers_(std::move(watchers)),
      keep_alive_(std::move(keep_alive)),
      options_(std::move(options)),
      cancellers_(std::make_shared<Cancellers>()),
      source_control_(SourceControlOf(app)),
      repo_root_(source_control_->root()),
      config_files_{".torvy/torvy.yaml", ".torvy/user.yaml",
                    ".torvy/user_torvy.yaml"},
      anchor_files_{".torvy/torvy.yaml"},
      anchor_directories_{"", ".torvy"},
      watcher_(&app, source_control_, this, options_.watcher) {
  // Filled in before the linting thread starts, so the deletion handlers can call both without
  // testing for an empty function.
  if (!options_.stop_daemon) options_.stop_daemon = process::StopDaemon;
  if (!options_.kill_daemon) options_.kill_daemon = process::KillDaemon;
  // Events may arrive before the linting thread exists. They are not lost: Record stores them, and
  // the thread's first wait checks the sets before it sleeps.
  watcher_.Start();
  work_tree_watch_ = std::make_shared<WatcherWatch>(&watcher_);
  source_control_->SetWorkTreeWatch(work_tree_watch_);
  task_executor_ = std::make_unique<base::TaskExecutor>(
      BackgroundThreads(),
      [](const std::shared_ptr<base::TaskContextBase>& task) {
        CLI_LOG(debug, "Background lint task {} failed", task->options().name);
      });
  // The destructor does not run when a constructor throws, so a failed thread start has to undo
  // the watch and the watcher here.
  try {
    linting_thread_ = std::thread([this] { LintingLoop(); });
  } catch (...) {
    DetachWatch();
    watcher_.SetDestroying();
    watcher_.Stop();
    throw;
  }
}

void Monitor::DetachWatch() {
  source_control_->SetWorkTreeWatch(nullptr);
  work_tree_watch_->Detach();
}

// Teardown goes from the source of events to their consumers: watch, watcher, linting thread,
// running batches, pool.
Monitor::~Monitor() {
  DetachWatch();
  watcher_.SetDestroying();
  watcher_.Stop();
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that the linting thread cannot test its condition, miss the change
    // and then sleep through the notification. It may be in either of its two waits, hence both
    // notifications.
    stop_ = true;
  }
  work_condition_.notify_all();
  deadline_condition_.notify_all();
  if (linting_thread_.joinable()) linting_thread_.join();
  // Running linters stop; queued tasks are dropped with the pool.
  for (const InFlight& batch : in_flight_) {
    try {
      // An exception leaving a destructor would end the process, so a failure is logged and the
      // remaining batches are still cancelled.
      batch.canceller->CancelAll();
    } catch (const std::exception& e) {
      CLI_LOG(debug, "Cancelling a background lint failed: {}", e.what());
    }
  }
  // The pool goes before the batches, because its tasks may still use the sessions that in_flight_
  // keeps alive.
  task_executor_.reset();
  in_flight_.clear();
}

void Monitor::SetPaused(bool paused) {
  // The exchange makes the test and the update one step, so repeated calls with the same value log
  // nothing.
  if (paused_.exchange(paused) == paused) return;
  CLI_LOG(info,
          paused ? "Pausing monitor linting" : "Unpausing monitor linting");
}

// Stores the path relative to the root and restarts the debounce period. With root "/r",
// "/r/a/b.cc" becomes "a/b.cc" and "/r" itself becomes the empty string, while "/rx/a" is dropped
// because no slash follows the root.
void Monitor::Record(PathSets& sets, const std::string& path) {
  const std::string& root = repo_root_.string();
  std::string relative;
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/') {
    relative = path.substr(root.size() + 1);
  } else if (path != root) {
    // The watcher reports nothing outside the root.
    return;
  }
  {
    std::lock_guard lock(mutex_);
    sets.collecting.insert(std::move(relative));
    deadline_ = std::chrono::steady_clock::now() + options_.debounce;
  }
  work_condition_.notify_one();
}

void Monitor::OnDirectoryChanged(const std::string& path) {
  Record(changed_directories_, path);
}

void Monitor::OnFileChanged(const std::string& path) {
  Record(changed_files_, path);
}

void Monitor::OnFileDeleted(const std::string& path) {
  Record(deleted_files_, path);
}

void Monitor::OnDirectoryDeleted(const std::string& path) {
  Record(deleted_directories_, path);
}

namespace {

// Whether the entry is back, e.g. an editor replaced the file.
bool Exists(const base::AbsolutePath& path) {
  // stat follows links, so a link whose target is gone counts as absent, as does any other failure
  // of the call.
  struct stat status {};
  return ::stat(path.string().c_str(), &status) == 0;
}

}  // namespace

// Only anchor files matter here; deleting one of the other configuration files leaves the daemon
// running. The disk is checked again because the event is at least one debounce period old by now.
void Monitor::HandleFileDeletion(const std::string& path) {
  if (std::find(anchor_files_.begin(), anchor_files_.end(), path) ==
      anchor_files_.end()) {
    return;
  }
  if (Exists(repo_root_ / path)) return;
  CLI_LOG(info, "Shutting down daemon from deleting {}", path);
  options_.stop_daemon(*app_context_.paths);
  try {
    options_.kill_daemon(*app_context_.paths);
  } catch (const std::exception& e) {
    CLI_LOG(err, "Failed to kill daemon {}", e.what());
  }
}

void Monitor::HandleDirectoryDeletion(const std::string& path) {
  if (std::find(anchor_directories_.begin(), anchor_directories_.end(), path) ==
      anchor_directories_.end()) {
    return;
  }
  // The empty string stands for the repository root, as Record stores it.
  if (Exists(path.empty() ? repo_root_ : repo_root_ / path)) return;
  CLI_LOG(info, "Shutting down daemon from deleting {}", path);
  try {
    options_.kill_daemon(*app_context_.paths);
  } catch (const std::exception& e) {
    CLI_LOG(err, "Failed to kill daemon {}", e.what());
  }
}

// Body of the linting thread. The mutex is held except while waiting and while a batch is
// processed, so new events can be recorded during a long batch and form the next one.
void Monitor::LintingLoop() {
  std::unique_lock lock(mutex_);
  while (true) {
    work_condition_.wait(lock, [this] {
      return stop_ || !changed_files_.collecting.empty() ||
             !changed_directories_.collecting.empty() ||
             !deleted_files_.collecting.empty() ||
             !deleted_directories_.collecting.empty();
    });
    if (stop_) return;
    // Every event moves the deadline on: a burst makes one batch.
    while (!stop_ && std::chrono::steady_clock::now() < deadline_) {
      deadline_condition_.wait_until(lock, deadline_);
    }
    if (stop_) return;
    for (PathSets* sets : {&changed_files_, &changed_directories_,
                           &deleted_files_, &deleted_directories_}) {
      // After the swap, the processing sets belong to this thread alone and need no lock. They
      // were cleared after the previous batch, so collecting starts out empty.
      std::swap(sets->collecting, sets->processing);
    }
    lock.unlock();
    try {
      // An exception escaping the thread function would terminate the process. A batch that throws
      // is not retried, as its paths are cleared below.
      ProcessBatch();
    } catch (const std::exception& e) {
      CLI_LOG(debug, "Uncaught exception in monitor: {}", e.what());
    } catch (...) {
      CLI_LOG(debug, "Uncaught exception in monitor");
    }
    for (PathSets* sets : {&changed_files_, &changed_directories_,
                           &deleted_files_, &deleted_directories_}) {
      sets->processing.clear();
    }
    lock.lock();
  }
}

void Monitor::ProcessBatch() {
  // Read once, so a batch is either linted or not whatever happens during it.
  const bool paused = paused_;
  ReleaseFinished();
  for (const std::string& path : deleted_files_.processing) {
    HandleFileDeletion(path);
  }
  for (const std::string& path : deleted_directories_.processing) {
    HandleDirectoryDeletion(path);
  }

  bool config_updated = false;
  for (const std::string& file : config_files_) {
    config_updated |= changed_files_.processing.contains(file);
  }
  for (const std::string& directory : anchor_directories_) {
    // A change reported for the root or ".torvy" directory itself counts as a configuration change
    // too.
    config_updated |= changed_directories_.processing.contains(directory);
  }

  absl::flat_hash_set<std::string> changed_set(
      changed_directories_.processing.begin(),
      changed_directories_.processing.end());
  changed_set.insert(changed_files_.processing.begin(),
                     changed_files_.processing.end());
  absl::flat_hash_set<std::string> deleted_set(
      deleted_directories_.processing.begin(),
      deleted_directories_.processing.end());
  deleted_set.insert(deleted_files_.processing.begin(),
                     deleted_files_.processing.end());
  const std::vector<std::string> changed(changed_set.begin(),
                                         changed_set.end());
  const std::vector<std::string> deleted(deleted_set.begin(),
                                         deleted_set.end());
  CLI_LOG(info, "Monitor batch: {} changed, {} deleted, configuration {}",
          changed.size(), deleted.size(),
          config_updated ? "updated" : "unchanged");
  // The watchers are told even while linting is paused, and their lists still include paths under
  // ".git".
  for (const std::shared_ptr<base::FileWatcher>& watcher : watchers_) {
    if (watcher != nullptr)
      watcher->OnChanged(changed, deleted, config_updated);
  }

  std::unique_ptr<source_control::Commit> commit =
      source_control_->GetDivergentCommit();
  std::shared_ptr<source_control::Tree> tree = commit->GetTree();
  std::vector<base::RelativePath> directories;
  std::vector<base::RelativePath> files;
  if (config_updated) {
    // A configuration change can affect the result of any file, so the root replaces the
    // individual paths.
    directories.emplace_back();
  } else {
    // Git's own files are never linted.
    for (const std::string& path : changed_directories_.processing) {
      if (!InGitDirectory(path)) directories.emplace_back(path);
    }
    for (const std::string& path : changed_files_.processing) {
      if (!InGitDirectory(path)) files.emplace_back(path);
    }
  }
  source_control::PathSet added;
  source_control::PathSet modified;
  source_control::PathSet untracked;
  tree->GetStatusFiles(
      directories, files,
      {.added = &added, .modified = &modified, .untracked = &untracked});
  source_control::PathSet to_lint = std::move(added);
  to_lint.insert(modified.begin(), modified.end());
  to_lint.insert(untracked.begin(), untracked.end());
  std::vector<base::RelativePath> sorted(to_lint.begin(), to_lint.end());
  std::sort(sorted.begin(), sorted.end());

  // A tool may write the ignore file of its output last (mypy adds its
  // cache's ".gitignore" as its run ends): the files it now ignores were
  // taken as untracked by an earlier batch, whose linting is stopped here.
  // Its other files are linted again, with this batch.
  if (std::any_of(changed_files_.processing.begin(),
                  changed_files_.processing.end(), IsIgnoreFile)) {
    for (const base::RelativePath& path : StopIgnoredLints()) {
      // Files already in this batch are skipped, so none is listed twice on their account.
      if (!to_lint.contains(path)) sorted.push_back(path);
    }
    std::sort(sorted.begin(), sorted.end());
  }

  // Pausing holds back new lint runs only; deletions, watcher calls and the stopping of ignored
  // lints have happened by now.
  if (paused) return;
  LintInBackground(sorted);
}

// Cancels each running batch that holds a file now ignored, and returns that batch's other files.
// If one of three files became ignored, the whole batch stops and two are returned; batches
// without such a file run on and add nothing.
std::vector<base::RelativePath> Monitor::StopIgnoredLints() {
  ReleaseFinished();
  std::vector<base::RelativePath> kept;
  for (const InFlight& batch : in_flight_) {
    std::vector<base::RelativePath> wanted;
    bool ignored = false;
    for (const base::RelativePath& path : batch.files) {
      bool now_ignored = false;
      try {
        // When the rules cannot be read, the file counts as not ignored, so an error alone never
        // stops a batch.
        now_ignored = source_control_->IsIgnored(path);
      } catch (const std::exception& e) {
        CLI_LOG(debug, "Ignore rules of {} unknown: {}", path.string(),
                e.what());
      }
      if (now_ignored) {
        ignored = true;
      } else {
        wanted.push_back(path);
      }
    }
    if (!ignored) continue;
    CLI_LOG(info,
            "Stopping a background lint of {} files: {} of them are now "
            "ignored",
            batch.files.size(), batch.files.size() - wanted.size());
    try {
      batch.canceller->CancelAll();
    } catch (const std::exception& e) {
      CLI_LOG(debug, "Cancelling a background lint failed: {}", e.what());
    }
    kept.insert(kept.end(), wanted.begin(), wanted.end());
  }
  return kept;
}

void Monitor::LintInBackground(const std::vector<base::RelativePath>& files) {
  SessionOptions options;
  options.upstream = "";
  options.skip_upstream = true;
  options.cache_enabled = true;
  options.verbose = true;
  options.force = false;
  options.index = false;
  options.working_tree = true;
  options.sample_size = 0;
  options.action_timeout = 600'000;
  options.num_jobs = static_cast<uint32_t>(BackgroundThreads());
  options.show_existing = false;
  options.session_type = SessionType::kCli;
  options.session_scope = QueryScope::kAll;
  options.write_reports = false;
  // Only what the cache keeps is worth linting, and its actions say they
  // come from here (no snapshot sandboxes are kept).
  options.lint_all_commands = false;
  options.monitor = true;

  auto session = std::make_shared<SessionContext>(app_context_, options);
  const std::shared_ptr<LintContext>& lint_context = session->GetLintContext();
  const LinterQueryOptions query_options = BackgroundQueryOptions();
  std::vector<LinterQueryResult> queries =
      lint_context->GetLintersFor(files, query_options);
  std::shared_ptr<ExecutionContext> execution = ExecutionContext::Create(
      *lint_context, queries, repo_root_.string(), session, /*upstream_ref=*/"",
      /*write_reports=*/false, /*execution_id=*/0);

  keep_alive_();

  // An earlier batch still linting these files lints an old version.
  cancellers_->CancelFiles(files);
  auto canceller = std::make_shared<Canceller>(lint_context, query_options);
  cancellers_->Add(canceller);

  cache_->MakeLintTasks(execution, queries, nullptr, canceller);
  base::TaskManager& manager = execution->task_manager_;
  // Added after the lint tasks, so the loop below sees them all. It captures a copy of cancellers_
  // rather than the monitor. ReleaseFinished looks at this task to tell whether the batch is over.
  std::shared_ptr<base::TaskContextBase> remove = manager.AddTask(
      base::TaskOptions{.key = {"remove canceller", "monitor"},
                        .type = torvy::proto::v1::JOB_TYPE_PREPARE,
                        .always_run = true,
                        .report_failure = true,
                        .name = "Remove canceller"},
      [execution, canceller, cancellers = cancellers_] {
        cancellers->Remove(canceller);
      });
  for (const std::shared_ptr<base::TaskContextBase>& task : manager.tasks()) {
    if (task != remove) task->AddDependency(remove);
  }
  // Kept until its last task is done: the tasks report to the session's
  // status reporter until the very end.
  // The files it lints: the query left out what git ignored already.
  std::vector<base::RelativePath> linted;
  for (const LinterQueryResult& query : queries) linted.push_back(query.path);
  // A file has one query per linter, so paths repeat, and unique drops only neighbours: a, b, a
  // sorts to a, a, b and ends as a, b.
  std::sort(linted.begin(), linted.end());
  linted.erase(std::unique(linted.begin(), linted.end()), linted.end());
  // Stored before execution starts, so the batch already has an owner when its first task runs.
  in_flight_.push_back(
      InFlight{execution, canceller, remove, std::move(linted)});
  task_executor_->Execute(manager);
}

// Runs on the linting thread as part of a batch, so a finished run stays in memory until the next
// batch arrives or the monitor is destroyed.
void Monitor::ReleaseFinished() {
  std::erase_if(in_flight_,
                [](const InFlight& batch) { return batch.last->done(); });
}

}  // namespace torvy::cli::lint
