// The daemon's file monitor: gathers the watcher's events into batches
// (one after 500 ms without events), tells the daemon's file watchers what
// changed, stops the daemon when the repository's configuration is deleted,
// and lints changed files in the background so their results wait in the
// result cache for later sessions. Not for linting on request: that is the
// lint service's runner.
//
//   Monitor monitor(app, cache, {files, tools, actions}, keep_alive);
//   monitor.SetPaused(true);  // events still reach the watchers
#pragma once

#include <absl/container/flat_hash_set.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/monitor/linux_monitor_impl.h"

namespace torvy::base {
class FileWatcher;
class TaskContextBase;
class TaskExecutor;
}  // namespace torvy::base

namespace torvy::cli::config {
struct Paths;
}  // namespace torvy::cli::config

namespace torvy::cli::lint {

class WatcherWatch;
class Canceller;
class Cancellers;
class ExecutionContext;
class LintResultsFactoryCache;

// Settings that tests replace.
struct MonitorOptions {
  // Quiet time after the last event before its batch is processed.
  std::chrono::nanoseconds debounce = std::chrono::milliseconds(500);
  // Ask the running daemon to stop, and kill it; the daemon's own
  // (process::StopDaemon, process::KillDaemon) when empty.
  std::function<void(const config::Paths&)> stop_daemon;
  std::function<void(const config::Paths&)> kill_daemon;
  WatcherHooks watcher;
};

class Monitor final : public MonitorCallbacks {
 public:
  // Starts watching and the linting thread. Throws when the context has no
  // repository paths or source control, or a thread cannot start. `app`
  // must outlive the monitor; `keep_alive` runs before every background
  // batch.
  Monitor(context::AppContext& app,
          std::shared_ptr<LintResultsFactoryCache> cache,
          std::vector<std::shared_ptr<base::FileWatcher>> watchers,
          std::function<void()> keep_alive, MonitorOptions options = {});
  // Stops the watcher and the linting thread, cancels background lints
  // still running and waits for their tasks.
  ~Monitor() override;
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Recording, from the watcher's thread: each takes an absolute path at or
  // below the root and returns at once.
  void OnDirectoryChanged(const std::string& path) override;
  void OnFileChanged(const std::string& path) override;
  void OnFileDeleted(const std::string& path) override;
  void OnDirectoryDeleted(const std::string& path) override;
  // Processing of one deleted entry, relative to the root: deleting the
  // configuration file, ".torvy" or the root stops the daemon unless the
  // entry is back. Only the linting thread calls them.
  void HandleFileDeletion(const std::string& path) override;
  void HandleDirectoryDeletion(const std::string& path) override;

  // A paused monitor still processes batches but lints nothing; takes
  // effect from the next batch.
  void SetPaused(bool paused);
  bool paused() const { return paused_; }

 private:
  // A collecting set and its processing twin.
  struct PathSets {
    absl::flat_hash_set<std::string> collecting;
    absl::flat_hash_set<std::string> processing;
  };
  // A background batch whose tasks may still run.
  struct InFlight {
    std::shared_ptr<ExecutionContext> execution;
    std::shared_ptr<Canceller> canceller;
    // Runs after every other task of the batch.
    std::shared_ptr<base::TaskContextBase> last;
    // The files its queries lint.
    std::vector<base::RelativePath> files;
  };

  void Record(PathSets& sets, const std::string& path);
  // Stops the source control from asking the watcher, before it stops.
  void DetachWatch();
  void LintingLoop();
  void ProcessBatch();
  void LintInBackground(const std::vector<base::RelativePath>& files);
  // Drops the batches whose tasks have all finished.
  void ReleaseFinished();
  // Cancels each batch still running with a file that git now ignores; its
  // other files, to be linted again.
  std::vector<base::RelativePath> StopIgnoredLints();

  context::AppContext& app_context_;
  std::shared_ptr<LintResultsFactoryCache> cache_;
  std::vector<std::shared_ptr<base::FileWatcher>> watchers_;
  std::function<void()> keep_alive_;
  MonitorOptions options_;
  std::shared_ptr<Cancellers> cancellers_;
  std::atomic<bool> paused_ = false;
  std::shared_ptr<source_control::SourceControl> source_control_;
  base::AbsolutePath repo_root_;
  PathSets changed_files_;
  PathSets changed_directories_;
  PathSets deleted_files_;
  PathSets deleted_directories_;
  bool stop_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::mutex mutex_;
  std::condition_variable work_condition_;
  std::condition_variable deadline_condition_;
  // Relative paths: configuration files whose change reloads everything,
  // and the entries whose deletion stops the daemon ("" is the root).
  const std::vector<std::string> config_files_;
  const std::vector<std::string> anchor_files_;
  const std::vector<std::string> anchor_directories_;
  std::vector<InFlight> in_flight_;
  LinuxMonitorImpl watcher_;
  std::shared_ptr<WatcherWatch> work_tree_watch_;
  std::unique_ptr<base::TaskExecutor> task_executor_;
  std::thread linting_thread_;
};

}  // namespace torvy::cli::lint
