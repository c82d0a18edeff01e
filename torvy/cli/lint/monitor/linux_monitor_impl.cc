/*
 * Watches the directories of a repository with inotify, reports changes to the callbacks, and
 * answers whether anything changed since an earlier count. NotifyLoop runs on its own thread:
 * WatchRoot queues the root, ScanFront lists queued directories and watches their subdirectories,
 * and ReadEvents passes kernel events to HandleEvent. The watch tree and the scan queue have no
 * lock, so they belong to whichever thread runs the loop or Drain. After each pass Settle
 * publishes the watched paths and the settled state, which QuietChangeCount, WatchesAll and
 * ChangedFiles use to answer other threads.
 */
#include "torvy/cli/lint/monitor/linux_monitor_impl.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/cli/log.h"
#include "torvy/cli/source_control/source_control.h"
#include "torvy/cli/telemetry/telemetry.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;

// The build stops if the mask in the header drifts from the system's flags. IN_ONLYDIR makes
// adding a watch on a plain file fail with ENOTDIR, which AddWatch handles, and IN_EXCL_UNLINK
// ends events for files that are unlinked but still open.
static_assert(LinuxMonitorImpl::kWatchMask ==
              (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
               IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
               IN_EXCL_UNLINK));

bool SameFile(const struct stat& a, const struct stat& b) {
  // Inode numbers are unique only within one device, so both fields have to match.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string Join(const std::string& directory, std::string_view name) {
  std::string out;
  out.reserve(directory.size() + 1 + name.size());
  out.append(directory);
  out.push_back('/');
  out.append(name);
  return out;
}

// Used only in the warning text, so an unreadable /proc entry gives "unknown" and not an error.
std::string WatchLimitText() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  std::string value;
  if (!(in >> value)) return "unknown";
  return value;
}

}  // namespace

LinuxMonitorImpl::LinuxMonitorImpl(
    context::AppContext* app,
    std::shared_ptr<source_control::SourceControl> source_control,
    MonitorCallbacks* callbacks, WatcherHooks hooks)
    : app_(app),
      source_control_(std::move(source_control)),
      callbacks_(callbacks),
      hooks_(std::move(hooks)),
      inotify_fd_(::inotify_init1(IN_CLOEXEC)) {
  if (inotify_fd_ < 0) {
    throw base::ErrnoException("inotify_init1", nullptr, errno);
  }
  // Hooks the caller left empty get the real system call, telemetry and clock. A null app turns
  // the default telemetry hook into a no-op.
  if (!hooks_.add_watch) {
    hooks_.add_watch = [](int fd, const char* path, uint32_t mask) {
      return ::inotify_add_watch(fd, path, mask);
    };
  }
  if (!hooks_.track_event) {
    hooks_.track_event = [this](std::string_view name) {
      if (app_ != nullptr) telemetry::TrackEvent(*app_, name, {});
    };
  }
  if (!hooks_.now) hooks_.now = [] { return std::chrono::steady_clock::now(); };
  // Two forms of the root are kept. Watches and events use root_path_ as source control gives it;
  // canonical_root_ has its links resolved and serves Inside, which compares resolved link
  // targets.
  root_path_ = source_control_->root().string();
  std::error_code error;
  const fs::path canonical = fs::canonical(root_path_, error);
  canonical_root_ = error ? root_path_ : canonical.string();
  last_overflow_rescan_ = std::chrono::steady_clock::time_point::min();
}

LinuxMonitorImpl::~LinuxMonitorImpl() {
  // Must be set before Stop. The loop then returns at its next wake-up, whereas after a plain Stop
  // it first works through the events and scans still waiting.
  destroying_ = true;
  Stop();
  root_.reset();
  watches_.clear();
  scan_queue_.clear();
  source_control_.reset();
}

void LinuxMonitorImpl::Start() {
  thread_ = std::thread([this] { NotifyLoop(); });
}

void LinuxMonitorImpl::Stop() {
  // Later calls return here, so the destructor can follow an explicit Stop without closing the
  // descriptor twice.
  if (stop_requested_.exchange(true)) return;
  const char byte = 0;
  // A full pipe still wakes the poll; nothing else to do on failure.
  std::ignore = ::write(pipe_.write_fd(), &byte, 1);
  // The loop thread uses the watches and the descriptor without a lock, so it has to be gone
  // before they are touched. The thread is not joinable if Start was never called.
  if (thread_.joinable()) thread_.join();
  for (const auto& [wd, descriptor] : watches_) {
    ::inotify_rm_watch(inotify_fd_, wd);
  }
  ::close(inotify_fd_);
  // With an invalid descriptor the ioctl in QuietChangeCount fails, so after Stop it gives no
  // count.
  inotify_fd_ = -1;
}

bool LinuxMonitorImpl::Inside(const std::string& path) const {
  // A bare prefix test is not enough: for the root "/src/app", "/src/app/x" is inside but
  // "/src/apple" is not. The root "/" needs its own case, because the character after it is
  // already part of a name.
  return path.size() >= canonical_root_.size() &&
         path.compare(0, canonical_root_.size(), canonical_root_) == 0 &&
         (path.size() == canonical_root_.size() ||
          path[canonical_root_.size()] == '/' || canonical_root_ == "/");
}

bool LinuxMonitorImpl::IsAncestorOrSelf(
    const WatchDescriptor& ancestor, const WatchDescriptor* descriptor) const {
  // The walk starts at the descriptor itself, so a directory counts as its own ancestor. It ends
  // at the root, whose parent is null.
  for (; descriptor != nullptr; descriptor = descriptor->parent) {
    if (descriptor == &ancestor) return true;
  }
  return false;
}

bool LinuxMonitorImpl::InGitDirectory(const std::string& path) const {
  const std::string git_dir = root_path_ + "/.git";
  // The character after the prefix decides: ".git/HEAD" is inside, ".gitignore" is not.
  return path.starts_with(git_dir) &&
         (path.size() == git_dir.size() || path[git_dir.size()] == '/');
}

std::optional<std::string> LinuxMonitorImpl::RelativeToRoot(
    const std::string& path) const {
  // The root itself is the empty string and a path outside gives nullopt, so callers must tell the
  // two apart. For the root "/r", "/r/a/b" gives "a/b".
  if (path == root_path_) return std::string();
  if (path.size() > root_path_.size() && path.starts_with(root_path_) &&
      path[root_path_.size()] == '/') {
    return path.substr(root_path_.size() + 1);
  }
  return std::nullopt;
}

bool LinuxMonitorImpl::Watchable(const std::string& path) const {
  // This works on the text alone and touches no file, so it also works for paths that are gone.
  // The root itself comes out as "." and goes on to the ignore check.
  const fs::path relative = fs::path(path).lexically_relative(root_path_);
  if (relative.empty() || *relative.begin() == "..") return false;
  const std::string& text = relative.native();
  if (text == ".git" || text.starts_with(".git/")) {
    // Git's own directory is ignored, but HEAD and the exclude file matter.
    return text == ".git" || text == ".git/info";
  }
  // A tracked file in an ignored directory still counts for git's status.
  const base::RelativePath directory(relative);
  return !source_control_->IsIgnored(directory, /*is_directory=*/true) ||
         source_control_->HasIndexEntriesBelow(directory);
}

// Returns a descriptor only if the caller should scan the directory. Null therefore does not mean
// failure: the directory may be ignored, gone, over the watch limit, or already watched.
std::shared_ptr<WatchDescriptor> LinuxMonitorImpl::AddWatch(
    const std::string& path, WatchDescriptor* parent) {
  if (!Watchable(path)) return nullptr;

  const int wd = hooks_.add_watch(inotify_fd_, path.c_str(), kWatchMask);
  if (wd < 0) {
    // Saved at once, since the calls that follow may overwrite errno.
    const int error = errno;
    // Gone already, or not a directory: nothing to watch.
    if (error == ENOENT || error == ENOTDIR) return nullptr;
    if (error == ENOSPC) {
      NoteWatchLimit(path);
      return nullptr;
    }
    throw base::ErrnoException("inotify_add_watch", path.c_str(), error);
  }

  auto existing = watches_.find(wd);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    // Vanished under us. A watch that another route still uses stays.
    if (existing == watches_.end() &&
        ::inotify_rm_watch(inotify_fd_, wd) != 0 && errno != EINVAL) {
      throw base::ErrnoException("inotify_rm_watch", nullptr, errno);
    }
    return nullptr;
  }
  struct stat link_status {};
  // Being reached through a link is inherited, so everything below a linked directory is marked as
  // well. lstat is needed here because stat, used above, follows the link.
  const bool via_link = (parent != nullptr && parent->via_link) ||
                        (::lstat(path.c_str(), &link_status) == 0 &&
                         S_ISLNK(link_status.st_mode));

  if (existing == watches_.end()) {
    auto descriptor = std::make_shared<WatchDescriptor>();
    descriptor->wd = wd;
    descriptor->path = path;
    descriptor->parent = parent;
    descriptor->via_link = via_link;
    watches_.emplace(wd, descriptor);
    watches_changed_ = true;
    // Children are plain pointers; the map owns the descriptors. Whoever removes a watch has to
    // take it out of its parent's set.
    if (parent != nullptr) parent->children.insert(descriptor.get());
    return descriptor;
  }

  // The kernel handed back a watch we hold: the directory moved, or it is
  // reached a second way, through a symbolic link.
  WatchDescriptor& found = *existing->second;
  // A link to an ancestor (or to itself) would make the tree a cycle.
  if (IsAncestorOrSelf(found, parent)) return nullptr;
  struct stat old_status {};
  // The old path must still lead to the same directory. A new directory created under the old name
  // has another inode and does not count.
  const bool old_path_alive = ::stat(found.path.c_str(), &old_status) == 0 &&
                              SameFile(old_status, status);
  // While the old path still works it is kept, with one exception: a real path replaces one that
  // led through a link. So if "link/x" was found first and "src/x" later, "src/x" wins; in the
  // other order nothing changes.
  if (old_path_alive && !(found.via_link && !via_link)) return nullptr;

  if (found.parent != nullptr) found.parent->children.erase(&found);
  watches_changed_ = true;
  found.path = path;
  found.parent = parent;
  found.via_link = via_link;
  if (parent != nullptr) parent->children.insert(&found);
  if (!old_path_alive) {
    // A move: its IN_MOVE_SELF rebuilds the subtree under the new path.
    return nullptr;
  }
  // The real path replaces a link's: watch the subtree again under it.
  for (WatchDescriptor* child : found.children) RemoveWatch(*child);
  // RemoveWatch leaves the parent's set alone, and the pointers in it may now refer to freed
  // descriptors.
  found.children.clear();
  return existing->second;
}

// Removes the watch and everything below it, children first, but does not detach the descriptor
// from its parent or empty its set of children. Callers do both where the descriptor lives on.
// EINVAL means that the kernel has already dropped the watch.
void LinuxMonitorImpl::RemoveWatch(WatchDescriptor& descriptor) {
  // Erasing below may drop the last owner.
  auto keep = watches_.find(descriptor.wd) != watches_.end()
                  ? watches_.at(descriptor.wd)
                  : nullptr;
  if (::inotify_rm_watch(inotify_fd_, descriptor.wd) != 0 && errno != EINVAL) {
    throw base::ErrnoException("inotify_rm_watch", nullptr, errno);
  }
  for (WatchDescriptor* child : descriptor.children) RemoveWatch(*child);
  // The scan queue, root_ or an event in progress may still hold this descriptor. The flag tells
  // ScanFront to skip it and Settle that the root is lost.
  descriptor.removed = true;
  watches_.erase(descriptor.wd);
  watches_changed_ = true;
}

void LinuxMonitorImpl::AddDirectory(WatchDescriptor* parent,
                                    const std::string& path) {
  // The watch exists before the directory is listed. In the other order, a subdirectory created
  // between the listing and the watch would be missed.
  if (std::shared_ptr<WatchDescriptor> descriptor = AddWatch(path, parent)) {
    scan_queue_.push_back(std::move(descriptor));
  }
}

void LinuxMonitorImpl::NoteWatchLimit(const std::string& path) {
  // Each path is counted once, however often a rescan fails on it.
  if (!unwatched_roots_.insert(path).second) return;
  // The directory and every directory below it that would have been
  // watched.
  size_t count = 1;
  std::error_code error;
  fs::recursive_directory_iterator it(
      path, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    std::error_code status_error;
    if (!it->is_directory(status_error) || it->is_symlink(status_error)) {
      continue;
    }
    bool watchable = false;
    try {
      // A directory whose status cannot be decided is left out of the count, as if it were
      // ignored. The count feeds a warning and must not end the scan.
      watchable = Watchable(it->path().string());
    } catch (const std::exception&) {
    }
    if (!watchable) {
      it.disable_recursion_pending();
      continue;
    }
    ++count;
  }
  // None of these methods lowers this number. Once it is above zero, Settle never reports a
  // settled state again and QuietChangeCount gives no answer.
  unwatched_directories_ += count;
  CLI_LOG(debug, "No inotify watch for {}: the watch limit is reached", path);
}

void LinuxMonitorImpl::MaybeWarnWatchLimit() {
  // Waits until the queue is empty, so that the number in the warning covers the whole scan, and
  // then warns once per watcher.
  if (warned_watch_limit_ || unwatched_directories_ == 0 ||
      !scan_queue_.empty()) {
    return;
  }
  warned_watch_limit_ = true;
  CLI_LOG(warn,
          "The inotify watch limit (fs.inotify.max_user_watches = {}) is "
          "reached: {} directories of this repository are not watched, so "
          "changes in them are not linted in the background. Checks stay "
          "correct. Raise the limit (sysctl fs.inotify.max_user_watches) "
          "and restart the daemon to watch them",
          WatchLimitText(), unwatched_directories_);
}

bool LinuxMonitorImpl::WatchRoot() {
  root_ = AddWatch(root_path_, nullptr);
  if (root_ == nullptr) {
    CLI_LOG(err, "Unable to add inotify watch to root directory {}",
            root_path_);
    return false;
  }
  callbacks_->OnDirectoryChanged(root_path_);
  // ReadEvents reads into this buffer, so WatchRoot has to succeed before the first event is read,
  // also when Drain is used without the loop.
  buffer_.assign(kReadBufferSize, 0);
  scan_queue_.push_back(root_);
  last_overflow_rescan_ = std::chrono::steady_clock::time_point::min();
  return true;
}

void LinuxMonitorImpl::NotifyLoop() {
  // However the loop ends, nothing it no longer sees may count as quiet.
  struct Unsettle {
    LinuxMonitorImpl& watcher;
    ~Unsettle() {
      watcher.settled_ = false;
      watcher.EndFirstScan();
    }
  } unsettle{*this};
  try {
    busy_ = true;
    if (!WatchRoot()) return;
    Settle();
    struct pollfd fds[2] = {{pipe_.read_fd(), POLLIN, 0},
                            {inotify_fd_, POLLIN, 0}};
    while (true) {
      fds[0].revents = 0;
      fds[1].revents = 0;
      // While directories wait to be scanned, poll only looks for input and returns at once;
      // otherwise it sleeps until an event or Stop.
      if (::poll(fds, 2, scan_queue_.empty() ? -1 : 0) < 0) {
        if (errno == EINTR) continue;
        throw base::ErrnoException("poll", nullptr, errno);
      }
      if (destroying_) return;
      const bool input = (fds[1].revents & POLLIN) != 0;
      // Stop's byte is never read from the pipe, so poll no longer sleeps after it. The loop keeps
      // going around until both the kernel queue and the scan queue are empty.
      if (!input && scan_queue_.empty() && stop_requested_) return;
      // Set before anything is read. Until then the event is still queued in the kernel, where
      // QuietChangeCount sees it, so there is no moment at which it is invisible.
      busy_ = true;
      if (input) {
        ReadEvents();
      } else {
        // Events go first, and scanning is cut into slices, so a large tree does not keep the
        // kernel queue waiting until it overflows.
        for (int i = 0; i < kScansPerPass && !scan_queue_.empty(); ++i) {
          ScanFront();
        }
      }
      Settle();
      MaybeWarnWatchLimit();
    }
  } catch (const std::exception& e) {
    // Only poll and read get here: the descriptor itself failed.
    CLI_LOG(err,
            "The file watcher stopped: {}; changes are no longer linted in "
            "the background",
            e.what());
  } catch (...) {
    CLI_LOG(err,
            "The file watcher stopped; changes are no longer linted in the "
            "background");
  }
}

// Does the loop's work on the calling thread until no event and no scan is left, without waiting
// for new ones. It uses the same unlocked state, so it must not run beside NotifyLoop.
void LinuxMonitorImpl::Drain() {
  busy_ = true;
  while (true) {
    struct pollfd fd = {inotify_fd_, POLLIN, 0};
    if (::poll(&fd, 1, 0) < 0)
      throw base::ErrnoException("poll", nullptr, errno);
    if ((fd.revents & POLLIN) != 0) {
      ReadEvents();
    } else if (!scan_queue_.empty()) {
      ScanFront();
    } else {
      break;
    }
  }
  Settle();
  MaybeWarnWatchLimit();
}

void LinuxMonitorImpl::Settle() {
  // Settled means that the whole tree is watched: nothing left to scan, no directory lost to the
  // watch limit, and the root still there.
  const bool settled = scan_queue_.empty() && unwatched_directories_ == 0 &&
                       root_ != nullptr && !root_->removed;
  // Until the tree is settled the earlier set stays published and watches_changed_ stays set, so
  // the update is made up for later. The set is built before taking the lock, which then covers
  // only the swap.
  if (settled && watches_changed_) {
    absl::flat_hash_set<std::string> paths;
    paths.reserve(watches_.size());
    for (const auto& [wd, descriptor] : watches_) {
      if (descriptor->removed) continue;
      if (std::optional<std::string> path = RelativeToRoot(descriptor->path)) {
        paths.insert(std::move(*path));
      }
    }
    std::lock_guard lock(published_mutex_);
    published_ = std::move(paths);
    watches_changed_ = false;
  }
  // Published before it counts as settled, and settled before not busy.
  settled_ = settled;
  busy_ = false;
  if (scan_queue_.empty()) EndFirstScan();
}

void LinuxMonitorImpl::EndFirstScan() {
  {
    std::lock_guard lock(scan_mutex_);
    // The first scan ends only once, so later calls from Settle and the loop's guard do nothing.
    if (!scanning_) return;
    scanning_ = false;
  }
  scan_done_.notify_all();
}

void LinuxMonitorImpl::WaitForFirstScan(std::chrono::milliseconds limit) const {
  std::unique_lock lock(scan_mutex_);
  // Returns when the scan ends or the limit runs out, without saying which. The loop ending early
  // also releases the waiters.
  scan_done_.wait_for(lock, limit, [this] { return !scanning_; });
}

std::optional<uint64_t> LinuxMonitorImpl::QuietChangeCount() const {
  // An event queued in the kernel is a change made before this call; one
  // already read was read while busy_, and counted before busy_ cleared.
  int pending = 0;
  if (::ioctl(inotify_fd_, FIONREAD, &pending) != 0 || pending > 0) {
    return std::nullopt;
  }
  // Checked after the kernel queue on purpose. If the flags came first, the loop could read an
  // event between the two checks, and the queue would look empty although the change is not yet
  // counted.
  if (busy_ || !settled_) return std::nullopt;
  return changes_.load();
}

bool LinuxMonitorImpl::WatchesAll(
    const std::vector<std::string>& directories) const {
  // The directories are relative to the root, with the empty string for the root itself. An empty
  // list gives true.
  std::lock_guard lock(published_mutex_);
  return std::all_of(directories.begin(), directories.end(),
                     [&](const std::string& directory) {
                       return published_.contains(directory);
                     });
}

void LinuxMonitorImpl::LogChange(uint64_t number,
                                 const WatchDescriptor* descriptor,
                                 uint32_t mask, std::string_view name) {
  // Events about a directory, or about a watched directory itself, change
  // what lies below it; a directory reached through a link shares its
  // events with its real path.
  constexpr uint32_t kNotOneFile = IN_ISDIR | IN_Q_OVERFLOW | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
  std::optional<std::string> path;
  if (descriptor != nullptr && !descriptor->removed && !descriptor->via_link &&
      !name.empty() && (mask & kNotOneFile) == 0) {
    if (std::optional<std::string> directory =
            RelativeToRoot(descriptor->path)) {
      // An event for "a.cc" in "src" is logged as "src/a.cc", and one in the root as plain "a.cc".
      path = directory->empty() ? std::string(name) : Join(*directory, name);
    }
  }
  std::lock_guard lock(change_log_mutex_);
  change_log_.push_back(LoggedChange{number, std::move(path)});
  if (change_log_.size() > kChangeLogSize) {
    // The floor is the number of the last entry dropped, so the front of the log is always the
    // floor plus one. ChangedFiles depends on this for its indexes.
    change_log_floor_ = change_log_.front().number;
    change_log_.pop_front();
  }
}

std::optional<std::vector<std::string>> LinuxMonitorImpl::ChangedFiles(
    uint64_t from, uint64_t to) const {
  std::lock_guard lock(change_log_mutex_);
  // The range leaves out `from` and includes `to`, so equal numbers give an empty list. Nullopt
  // means unknown, and callers must not take it for no change.
  if (from > to || from < change_log_floor_) return std::nullopt;
  if (to >
      (change_log_.empty() ? change_log_floor_ : change_log_.back().number)) {
    return std::nullopt;
  }
  std::vector<std::string> paths;
  // Numbers are consecutive: the first event after `from` is at its offset.
  for (size_t i = from - change_log_floor_; i < to - change_log_floor_; ++i) {
    const LoggedChange& change = change_log_[i];
    // One event that does not stand for a single file, such as a moved directory or an overflow,
    // makes the whole range unknown.
    if (!change.path) return std::nullopt;
    paths.push_back(*change.path);
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

void LinuxMonitorImpl::ReadEvents() {
  const ssize_t length = ::read(inotify_fd_, buffer_.data(), buffer_.size());
  if (length < 0) {
    if (errno == EINTR || errno == EAGAIN) return;
    throw base::ErrnoException("read", nullptr, errno);
  }
  size_t offset = 0;
  while (offset + sizeof(struct inotify_event) <= static_cast<size_t>(length)) {
    const auto* event =
        reinterpret_cast<const struct inotify_event*>(buffer_.data() + offset);
    // The kernel pads the name with null bytes and counts them in len, so the real length has to
    // be searched for.
    const std::string_view name =
        event->len == 0
            ? std::string_view()
            : std::string_view(event->name, ::strnlen(event->name, event->len));
    try {
      HandleEvent(event->mask, event->wd, name);
    } catch (const std::exception& e) {
      CLI_LOG(err, "The file watcher could not handle an event ({}): {}", name,
              e.what());
    }
    // Outside the try block, so that a failed event is stepped over as well. The step uses the
    // padded length: a 16-byte header with a len of 16 puts the next event 32 bytes on.
    offset += sizeof(struct inotify_event) + event->len;
  }
}

void LinuxMonitorImpl::HandleEvent(uint32_t mask, int32_t wd,
                                   std::string_view name) {
  {
    // An overflow carries no valid watch, so it is logged without a path and ChangedFiles gives no
    // list for any range that includes it.
    const auto found = watches_.find(wd);
    // Git's own files that a status reads are stamped by the status itself;
    // a lock taken and dropped there changes nothing.
    if (found == watches_.end() || !InGitDirectory(found->second->path)) {
      // Logged before it counts, so that a count is never ahead of the log.
      const uint64_t number = changes_.load() + 1;
      LogChange(number, found == watches_.end() ? nullptr : found->second.get(),
                mask, name);
      changes_.store(number);
    }
  }
  // Only counted: the receiver lints nothing for them.
  if ((mask & ~(IN_ATTRIB | IN_MOVED_FROM | IN_ISDIR)) == 0) return;
  if ((mask & IN_Q_OVERFLOW) != 0) {
    HandleOverflow();
    return;
  }
  auto found = watches_.find(wd);
  // Events queued before a watch was removed can still arrive. They have been counted above, but
  // there is no directory left to act on.
  if (found == watches_.end()) return;
  // Held for the whole event: removing the watch may drop the map's owner.
  const std::shared_ptr<WatchDescriptor> self = found->second;
  WatchDescriptor& descriptor = *self;

  if ((mask & IN_DELETE) != 0) {
    callbacks_->OnFileDeleted(Join(descriptor.path, name));
  }
  if ((mask & (IN_DELETE_SELF | IN_IGNORED)) != 0) {
    // The kernel dropped the watch itself.
    if ((mask & IN_DELETE_SELF) != 0) {
      callbacks_->OnDirectoryDeleted(descriptor.path);
    }
    if (descriptor.parent != nullptr) {
      descriptor.parent->children.erase(&descriptor);
    }
    // The children keep their own watches for now, but their parent is about to be freed and must
    // not be reachable from them.
    for (WatchDescriptor* child : descriptor.children) child->parent = nullptr;
    descriptor.children.clear();
    descriptor.removed = true;
    watches_.erase(wd);
    watches_changed_ = true;
    return;
  }

  const std::string target =
      name.empty() ? descriptor.path : Join(descriptor.path, name);
  if ((mask & IN_MOVE_SELF) != 0) {
    // Removed before the path is added again; otherwise the kernel would return the same watch and
    // AddWatch would see nothing new to scan. If "a" was renamed to "b" in the tree, the parent's
    // IN_MOVED_TO has already set the path to "b". If it left the tree, the path is still "a" and
    // adding it finds nothing.
    RemoveWatch(descriptor);
    descriptor.children.clear();
    // The root has no parent. Once moved it stays removed, and the watcher no longer settles.
    if (WatchDescriptor* parent = descriptor.parent) {
      parent->children.erase(&descriptor);
      descriptor.parent = nullptr;
      if (!parent->removed) {
        AddDirectory(parent, target);
        callbacks_->OnDirectoryChanged(target);
      }
    }
  } else if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0 &&
             (mask & IN_ISDIR) != 0) {
    AddDirectory(&descriptor, target);
    callbacks_->OnDirectoryChanged(target);
  } else if ((mask & (IN_CREATE | IN_MOVED_TO | IN_MODIFY)) != 0) {
    callbacks_->OnFileChanged(target);
  }

  // New ignore rules can change which directories are watched, so everything below this one is
  // scanned again.
  if (name == ".gitignore" && !descriptor.removed) Rescan(descriptor);
}

void LinuxMonitorImpl::Rescan(WatchDescriptor& descriptor) {
  // Only the watches below are dropped. The directory keeps its own, so changes made during the
  // rescan are still reported, and ScanFront adds the subdirectories under the current rules.
  for (WatchDescriptor* child : descriptor.children) RemoveWatch(*child);
  descriptor.children.clear();
  auto found = watches_.find(descriptor.wd);
  if (found != watches_.end()) scan_queue_.push_back(found->second);
  callbacks_->OnDirectoryChanged(descriptor.path);
}

void LinuxMonitorImpl::HandleOverflow() {
  const auto now = hooks_.now();
  // Written as a comparison with now minus the interval, because now minus time_point::min() would
  // overflow. The initial minimum lets the first overflow always rescan.
  if (last_overflow_rescan_ < now - kOverflowRescanInterval) {
    last_overflow_rescan_ = now;
    CLI_LOG(info, "inotify queue overflow detected, rescanning root");
    hooks_.track_event("inotify-overflow-not-rate-limited");
    if (root_ != nullptr && !root_->removed) Rescan(*root_);
    return;
  }
  CLI_LOG(info,
          "inotify queue overflow detected, but last overflow was {} seconds "
          "ago, ignoring",
          std::chrono::duration_cast<std::chrono::seconds>(
              now - last_overflow_rescan_)
              .count());
  hooks_.track_event("inotify-overflow-rate-limited");
}

void LinuxMonitorImpl::ScanFront() {
  const std::shared_ptr<WatchDescriptor> descriptor = scan_queue_.front();
  scan_queue_.pop_front();
  // The watch may have been removed while it waited in the queue, by a move or a rescan. Being
  // queued twice does no harm, since AddWatch returns null for directories already watched.
  if (descriptor->removed) return;
  std::error_code error;
  fs::directory_iterator it(descriptor->path, error);
  // Vanished or unreadable: nothing below it to watch.
  if (error) return;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code status_error;
    // This looks at the entry itself without following links, so a link takes the branch below,
    // where its resolved target must lie inside the repository.
    fs::file_status status = it->symlink_status(status_error);
    if (status_error) continue;
    if (fs::is_symlink(status)) {
      status = it->status(status_error);
      if (status_error || !fs::is_directory(status)) continue;
      // A link leading out of the repository is not followed.
      const fs::path target = fs::canonical(it->path(), status_error);
      if (status_error || !Inside(target.string())) continue;
    }
    if (!fs::is_directory(status)) continue;
    // One directory that cannot be watched leaves its siblings watched.
    try {
      AddDirectory(descriptor.get(), it->path().string());
    } catch (const std::exception& e) {
      CLI_LOG(err, "The file watcher could not watch {}: {}",
              it->path().string(), e.what());
    }
  }
  // A directory that vanished or became unreadable during the listing is normal and passes
  // silently.
  if (error && error != std::errc::permission_denied &&
      error != std::errc::no_such_file_or_directory) {
    CLI_LOG(err, "The file watcher could not list {}: {}", descriptor->path,
            error.message());
  }
}

// Reads the watch map without a lock, so it is not meant to be called while the loop is running.
// Sorted to give a stable order.
std::vector<std::string> LinuxMonitorImpl::WatchedPaths() const {
  std::vector<std::string> paths;
  paths.reserve(watches_.size());
  for (const auto& [wd, descriptor] : watches_)
    paths.push_back(descriptor->path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace torvy::cli::lint
