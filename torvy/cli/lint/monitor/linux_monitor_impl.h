// The file monitor's watcher: one inotify watch per directory of the
// repository that source control does not ignore, kept current as
// directories appear, move and vanish, on a thread of its own. It only
// reports; batching and linting belong to the Monitor.
//
//   LinuxMonitorImpl watcher(&app, source_control, &callbacks);
//   watcher.Start();      // reports the root as changed, then every event
//   ...
//   watcher.Stop();
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "torvy/base/files/file.h"

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::source_control {
class SourceControl;
}  // namespace torvy::cli::source_control

namespace torvy::cli::lint {

// What the watcher reports to, with absolute paths. The two Handle...
// operations belong to the receiver's own processing; the watcher never
// calls them.
class MonitorCallbacks {
 public:
  virtual ~MonitorCallbacks() = default;
  // A directory appeared, moved or must be rescanned; also the root when
  // watching starts and after an overflow rescan.
  virtual void OnDirectoryChanged(const std::string& path) = 0;
  // A file was created, moved in or modified.
  virtual void OnFileChanged(const std::string& path) = 0;
  virtual void HandleFileDeletion(const std::string& path) = 0;
  virtual void HandleDirectoryDeletion(const std::string& path) = 0;
  // An entry of a watched directory was deleted, directories included.
  virtual void OnFileDeleted(const std::string& path) = 0;
  // A watched directory itself was deleted.
  virtual void OnDirectoryDeleted(const std::string& path) = 0;
};

// One watch.
struct WatchDescriptor {
  int32_t wd = -1;
  // Removed, or its directory deleted: queued scans skip it.
  bool removed = false;
  // Absolute path of the directory.
  std::string path;
  // The directory holding this one; null for the root. Parents and
  // children always form a tree.
  WatchDescriptor* parent = nullptr;
  absl::flat_hash_set<WatchDescriptor*> children;
  // Reached through a symbolic link; a directory's real path is preferred.
  bool via_link = false;
};

// Where the watcher meets the system, replaceable for tests.
struct WatcherHooks {
  // inotify_add_watch(2); sets errno on failure.
  std::function<int(int fd, const char* path, uint32_t mask)> add_watch;
  // Sends a telemetry event without properties.
  std::function<void(std::string_view name)> track_event;
  std::function<std::chrono::steady_clock::time_point()> now;
};

class LinuxMonitorImpl {
 public:
  // IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
  // IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK.
  // A change of mode or a file moved out of a directory is only counted
  // (QuietChangeCount), never reported.
  static constexpr uint32_t kWatchMask = 0x5000FC6;
  // Room for 1024 events with the longest names.
  static constexpr size_t kReadBufferSize = 0x44000;
  // Directories listed per pass, so events are handled between passes.
  static constexpr int kScansPerPass = 16;
  static constexpr std::chrono::seconds kOverflowRescanInterval{3600};

  // Makes the inotify instance and the wake-up pipe; throws ErrnoException
  // when either fails. `app` (for telemetry) and `callbacks` must outlive
  // the watcher. Missing hooks take the system's.
  LinuxMonitorImpl(
      context::AppContext* app,
      std::shared_ptr<source_control::SourceControl> source_control,
      MonitorCallbacks* callbacks, WatcherHooks hooks = {});
  ~LinuxMonitorImpl();
  LinuxMonitorImpl(const LinuxMonitorImpl&) = delete;
  LinuxMonitorImpl& operator=(const LinuxMonitorImpl&) = delete;

  // Starts the thread on NotifyLoop(); throws when it cannot start.
  void Start();
  // Makes the thread return at its next wake-up, without finishing scans.
  void SetDestroying() { destroying_ = true; }
  // Wakes and joins the thread, removes every watch and closes the inotify
  // descriptor. Later calls do nothing.
  void Stop();

  // The thread body; never throws. Errors while handling one event or
  // scanning one directory are logged and watching goes on; a failing
  // poll or read ends watching with an error line.
  void NotifyLoop();

  // Steps of the loop, for tests that drive the watcher without its
  // thread (Start() never called).
  //
  // WatchRoot(): watches the root and reports it changed; false (logged)
  // when the root cannot be watched.
  bool WatchRoot();
  // Handles every queued event and scans every queued directory until
  // nothing is left.
  void Drain();
  // What an IN_Q_OVERFLOW event does: rescan from the root, at most once
  // per kOverflowRescanInterval.
  void HandleOverflow();
  // The watched directories' absolute paths, sorted.
  std::vector<std::string> WatchedPaths() const;
  // Directories left unwatched because the watch limit was reached.
  size_t unwatched_directories() const { return unwatched_directories_; }

  // From any thread, until Stop(): the number of events handled so far,
  // when every directory is watched, no scan is pending and no event waits
  // to be read, so that every change made before the call is counted; else
  // nullopt.
  std::optional<uint64_t> QuietChangeCount() const;
  // From any thread: waits until the first scan of the tree is over, or
  // watching has ended, for at most `limit`.
  void WaitForFirstScan(std::chrono::milliseconds limit) const;
  // From any thread: whether each of `directories` (relative to the root,
  // "" for the root) was watched when watching last settled.
  bool WatchesAll(const std::vector<std::string>& directories) const;
  // From any thread: the paths, relative to the root, of the events counted
  // after `from` up to and including `to`, when each of those was an event
  // about one entry that is no directory, in a directory watched by its own
  // path; nullopt when not, or when the events are no longer all known.
  std::optional<std::vector<std::string>> ChangedFiles(uint64_t from,
                                                       uint64_t to) const;

  // Events remembered for ChangedFiles().
  static constexpr size_t kChangeLogSize = 1024;

 private:
  // Not ignored by source control; of Git's directory only itself and
  // ".git/info".
  bool Watchable(const std::string& path) const;
  std::shared_ptr<WatchDescriptor> AddWatch(const std::string& path,
                                            WatchDescriptor* parent);
  void RemoveWatch(WatchDescriptor& descriptor);
  void AddDirectory(WatchDescriptor* parent, const std::string& path);
  // Reads once and handles the events; throws ErrnoException for "read".
  void ReadEvents();
  void HandleEvent(uint32_t mask, int32_t wd, std::string_view name);
  void ScanFront();
  // Drops every watch below `descriptor` and queues it for a rescan.
  void Rescan(WatchDescriptor& descriptor);
  // Counts `path` and the directories below it as unwatched, and warns
  // once per watcher.
  void NoteWatchLimit(const std::string& path);
  // The one warning about the watch limit, once scanning is done.
  void MaybeWarnWatchLimit();
  bool IsAncestorOrSelf(const WatchDescriptor& ancestor,
                        const WatchDescriptor* descriptor) const;
  bool Inside(const std::string& path) const;
  // The absolute `path` relative to the root ("" for the root itself);
  // nullopt when it lies outside.
  std::optional<std::string> RelativeToRoot(const std::string& path) const;
  // Whether the absolute `path` is Git's directory or below it.
  bool InGitDirectory(const std::string& path) const;
  // Ends a step of the loop: publishes the watched directories once nothing
  // is left to scan, then clears busy_.
  void Settle();
  // Wakes the callers of WaitForFirstScan(), once.
  void EndFirstScan();
  // Remembers the event counted as `number`.
  void LogChange(uint64_t number, const WatchDescriptor* descriptor,
                 uint32_t mask, std::string_view name);

  context::AppContext* app_;
  std::shared_ptr<source_control::SourceControl> source_control_;
  MonitorCallbacks* callbacks_;
  WatcherHooks hooks_;
  int inotify_fd_ = -1;
  base::Pipe pipe_;
  // The root as the source control gives it, and resolved through links.
  std::string root_path_;
  std::string canonical_root_;
  std::deque<std::shared_ptr<WatchDescriptor>> scan_queue_;
  absl::flat_hash_map<int32_t, std::shared_ptr<WatchDescriptor>> watches_;
  std::shared_ptr<WatchDescriptor> root_;
  std::vector<char> buffer_;
  std::chrono::steady_clock::time_point last_overflow_rescan_;
  size_t unwatched_directories_ = 0;
  absl::flat_hash_set<std::string> unwatched_roots_;
  bool warned_watch_limit_ = false;
  // Events handled, for QuietChangeCount(); busy_ while a step of the loop
  // reads or scans, settled_ while nothing is left to scan or unwatched.
  std::atomic<uint64_t> changes_ = 0;
  std::atomic<bool> busy_ = false;
  std::atomic<bool> settled_ = false;
  // Until the first scan is over or watching ends.
  bool scanning_ = true;
  mutable std::mutex scan_mutex_;
  mutable std::condition_variable scan_done_;
  bool watches_changed_ = true;
  mutable std::mutex published_mutex_;
  absl::flat_hash_set<std::string> published_;
  // The last events, oldest first: their count and the path of the file
  // they were about, none when not one file's. Every event counted after
  // change_log_floor_ is in it.
  struct LoggedChange {
    uint64_t number = 0;
    std::optional<std::string> path;
  };
  mutable std::mutex change_log_mutex_;
  std::deque<LoggedChange> change_log_;
  uint64_t change_log_floor_ = 0;
  std::atomic<bool> destroying_ = false;
  std::atomic<bool> stop_requested_ = false;
  std::thread thread_;
};

}  // namespace torvy::cli::lint
