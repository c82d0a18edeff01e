#include "torvy/base/files/auto_delete_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/path_utils.h"

namespace torvy::base {

namespace fs = std::filesystem;

namespace {

// Whether `path` is `root` or lies below it.
bool IsAtOrBelow(const fs::path& path, const fs::path& root) {
  const fs::path relative =
      NormalizePath(path).lexically_relative(NormalizePath(root));
  return !relative.empty() && *relative.begin() != "..";
}

// Whether `path` is the temporary root or lies below it. False when the
// root cannot be computed: `path` then cannot be inside it.
bool IsInTempRoot(const fs::path& path) {
  try {
    return IsAtOrBelow(path, GetTempRoot());
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

// Whether the group `gid` is its owner's own: named after the user `uid`
// and listing no other member, as systems that give each user a group of
// their own (and a umask of 002) make it.
bool IsOwnGroup(uid_t uid, gid_t gid) {
  std::vector<char> buffer(16384);
  struct passwd user;
  struct passwd* found_user = nullptr;
  struct group group;
  struct group* found_group = nullptr;
  if (::getpwuid_r(uid, &user, buffer.data(), buffer.size() / 2, &found_user) !=
          0 ||
      found_user == nullptr ||
      ::getgrgid_r(gid, &group, buffer.data() + buffer.size() / 2,
                   buffer.size() / 2, &found_group) != 0 ||
      found_group == nullptr || std::strcmp(group.gr_name, user.pw_name) != 0) {
    return false;
  }
  for (char** member = group.gr_mem; *member != nullptr; ++member) {
    if (std::strcmp(*member, user.pw_name) != 0) return false;
  }
  return true;
}

// The first of `path` and the directories above it, as written, that a
// user other than the effective one and root can add entries to.
std::optional<fs::path> FirstOpenAlong(fs::path path) {
  const uid_t self = ::geteuid();
  while (true) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return path;
    if ((st.st_uid != self && st.st_uid != 0) || (st.st_mode & S_IWOTH) != 0 ||
        ((st.st_mode & S_IWGRP) != 0 && !IsOwnGroup(st.st_uid, st.st_gid))) {
      return path;
    }
    if (!path.has_relative_path()) return std::nullopt;
    path = path.parent_path();
  }
}

// Logs a failed removal; the log records name this function.
bool CheckErrorCode(const fs::path& path, const std::error_code& error) {
  if (!error) {
    return true;
  }
  SPDLOG_LOGGER_INFO(spdlog::default_logger_raw(),
                     "Error cleaning up auto delete directory: {}, message: {}",
                     path.native(), error.message());
  return false;
}

constexpr std::string_view kScratchPrefix = "daemon-";
constexpr std::string_view kScratchLock = "lock";

std::mutex scratch_mutex;
// Set once by ClaimScratchRoot(); never freed, as its readers may outlive
// any owner.
const fs::path* claimed_scratch = nullptr;
int claimed_lock_fd = -1;
// Set once by SetScratchFallback(), and read by MakeTempDir() without the
// lock; the parent chosen, once chosen.
std::atomic<const fs::path*> scratch_fallback = nullptr;
const fs::path* scratch_parent = nullptr;

// Where scratch directories go unless claimed; see SetScratchFallback().
// Called with scratch_mutex held.
const fs::path& ScratchParentLocked() {
  if (scratch_parent != nullptr) return *scratch_parent;
  const fs::path& temp_root = GetTempRoot();
  const fs::path* fallback = scratch_fallback.load();
  if (fallback == nullptr) return temp_root;
  const std::optional<fs::path> open_temp =
      OpenToOthers(temp_root.parent_path());
  if (!open_temp) {
    scratch_parent = &temp_root;
    return *scratch_parent;
  }
  const std::optional<fs::path> open_cache =
      OpenToOthers(fallback->parent_path());
  if (!open_cache) {
    EnsurePrivateDirectory(*fallback);
    scratch_parent = fallback;
    return *scratch_parent;
  }
  throw SituationException(fmt::format(
      "Linters cannot run safely: other users can add files to {} (at or "
      "above the temporary directory {}) and to {} (at or above the cache "
      "{}), and linters read and run the settings and packages they find in "
      "the directories above them. Set TMPDIR to a directory of yours that "
      "only you can write to, inside directories that only you or root can "
      "write to (for example: mkdir -m 700 ~/tmp && export TMPDIR=~/tmp)",
      open_temp->native(), temp_root.parent_path().native(),
      open_cache->native(), fallback->parent_path().native()));
}

// How long a sweeper waits for a dead owner's lock to go. The lock outlives
// its daemon while a child it was starting still has a copy of its files
// (until that child's exec closes them), a few milliseconds.
constexpr auto kDeadOwnerWait = std::chrono::seconds(2);
constexpr auto kDeadOwnerPoll = std::chrono::milliseconds(10);

// Whether the process whose pid a lock file holds has ended. An unreadable
// or foreign pid counts as alive: its directory is then left alone.
bool OwnerHasEnded(int fd) {
  char text[32] = {};
  const ssize_t count = ::pread(fd, text, sizeof(text) - 1, 0);
  if (count <= 0) return false;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end == text || pid <= 0 || pid == ::getpid()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  // A zombie has closed its files already; what holds the lock is a copy.
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() &&
         line[close + 2] == 'Z';
}

// Takes the lock of a scratch directory if its owner is gone; waits a
// little when the recorded owner has ended but the lock is still held.
bool LockOfDeadOwner(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (!OwnerHasEnded(fd)) return false;
  const auto deadline = std::chrono::steady_clock::now() + kDeadOwnerWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kDeadOwnerPoll);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  }
  return false;
}

// Removes the scratch directories in the temporary root whose lock no
// process holds. A directory without its lock file is being made (the
// lock appears already held) and is left alone.
void SweepDeadScratchDirs(const fs::path& root) {
  std::error_code error;
  for (fs::directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    if (!it->path().filename().native().starts_with(kScratchPrefix)) continue;
    const fs::path lock = it->path() / kScratchLock;
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (LockOfDeadOwner(fd)) {
      std::error_code removed;
      fs::remove_all(it->path(), removed);
      SPDLOG_LOGGER_INFO(spdlog::default_logger_raw(),
                         "Swept the scratch directory {} of a dead daemon: {}",
                         it->path().native(),
                         removed ? removed.message() : "done");
    }
    ::close(fd);
  }
}

}  // namespace

const fs::path& ClaimScratchRoot() {
  std::lock_guard guard(scratch_mutex);
  if (claimed_scratch != nullptr) return *claimed_scratch;
  const fs::path& root = ScratchParentLocked();
  if (root == GetTempRoot()) EnsurePrivateDirectory(root);
  SweepDeadScratchDirs(root);
  const fs::path dir = MakeTempDir(kScratchPrefix, root);
  // Locked before it has its name: a sweeper never sees it unlocked.
  const fs::path partial = dir / "lock.partial";
  const int fd =
      ::open(partial.c_str(),
             O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw ErrnoException("open", partial.c_str(), errno);
  const std::string owner = std::to_string(::getpid());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      ::write(fd, owner.data(), owner.size()) !=
          static_cast<ssize_t>(owner.size()) ||
      ::rename(partial.c_str(), (dir / kScratchLock).c_str()) != 0) {
    const int saved = errno;
    ::close(fd);
    throw ErrnoException("lock", partial.c_str(), saved);
  }
  claimed_lock_fd = fd;
  claimed_scratch = new fs::path(dir);
  return *claimed_scratch;
}

void ReleaseScratchRoot() noexcept {
  std::lock_guard guard(scratch_mutex);
  if (claimed_scratch == nullptr || auto_delete_disabled.load()) return;
  std::error_code error;
  fs::remove_all(*claimed_scratch, error);
  CheckErrorCode(*claimed_scratch, error);
}

const fs::path& GetScratchRoot() {
  std::lock_guard guard(scratch_mutex);
  return claimed_scratch != nullptr ? *claimed_scratch : ScratchParentLocked();
}

void SetScratchFallback(const fs::path& fallback) {
  std::lock_guard guard(scratch_mutex);
  if (scratch_fallback.load() == nullptr) {
    scratch_fallback.store(new fs::path(NormalizePath(fallback)));
  }
}

std::optional<fs::path> OpenToOthers(const fs::path& directory) {
  const fs::path written = NormalizePath(directory);
  if (std::optional<fs::path> open = FirstOpenAlong(written)) return open;
  // Tools take the real path as well: the directories above a link's target
  // count too.
  std::error_code error;
  const fs::path real = fs::canonical(written, error);
  if (error) return written;
  return real == written ? std::nullopt : FirstOpenAlong(real);
}

fs::path ScratchBase(const fs::path& temp_dir) {
  if (temp_dir.empty() || temp_dir == GetTempRoot()) return GetScratchRoot();
  return temp_dir;
}

namespace {

// fs::temp_directory_path(), with a failure that names the variable the
// directory came from.
fs::path SystemTempDirectory() {
  try {
    return fs::temp_directory_path();
  } catch (const fs::filesystem_error& e) {
    // The variables the standard library reads, in its order.
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
      const char* value = std::getenv(name);
      if (value == nullptr) continue;
      throw SituationException(fmt::format(
          "The temporary directory {} from {} cannot be used: {}. Set {} to "
          "an existing directory you can write to, or unset it to use /tmp",
          value, name, e.code().message(), name));
    }
    throw SituationException(fmt::format(
        "The temporary directory /tmp cannot be used: {}. Set TMPDIR to an "
        "existing directory you can write to",
        e.code().message()));
  }
}

}  // namespace

const fs::path& GetTempRoot() {
  static const fs::path root =
      SystemTempDirectory() / fmt::format("torvy-{}", geteuid());
  return root;
}

void EnsurePrivateDirectory(const fs::path& directory) {
  const fs::path path = NormalizePath(directory);
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path());
  }
  // mkdir(2) rather than create_directories: the mode must be 0700 from the
  // start, never wider for a moment.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw ErrnoException("mkdir", path.c_str(), errno);
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    throw ErrnoException("lstat", path.c_str(), errno);
  }
  if (S_ISLNK(st.st_mode)) {
    ThrowUserException(
        "Temporary directory '{}' is a symbolic link; refusing to use it",
        path.native());
  }
  if (!S_ISDIR(st.st_mode)) {
    ThrowUserException("Temporary directory '{}' is not a directory",
                       path.native());
  }
  if (st.st_uid != geteuid()) {
    // Anyone can create it first in a shared /tmp; the way out is a
    // temporary directory of one's own.
    ThrowUserException(
        "Temporary directory '{}' belongs to user {}, not to the current user "
        "{}; refusing to use it. Set TMPDIR to a private directory of yours "
        "(for example: mkdir -m 700 ~/tmp && export TMPDIR=~/tmp)",
        path.native(), st.st_uid, geteuid());
  }
  if ((st.st_mode & 077) != 0) {
    ThrowUserException(
        "Temporary directory '{}' can be entered by other users (mode {:03o}); "
        "refusing to use it. Run: chmod 700 '{}'",
        path.native(), st.st_mode & 07777, path.native());
  }
}

fs::path MakeTempDir(std::string_view prefix, const fs::path& base) {
  if (IsInTempRoot(base)) {
    EnsurePrivateDirectory(GetTempRoot());
  } else if (const fs::path* fallback = scratch_fallback.load();
             fallback != nullptr && IsAtOrBelow(base, *fallback)) {
    EnsurePrivateDirectory(*fallback);
  }
  fs::create_directories(base);
  // Concatenated, not joined: a prefix must not replace the base.
  std::string pattern = base.native();
  if (!pattern.ends_with('/')) {
    pattern += '/';
  }
  pattern += prefix;
  pattern += "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(fmt::format("mkdtemp(): errno {}", errno));
  }
  return pattern;
}

AutoDeleteDir AutoDeleteDir::Create(std::string_view prefix,
                                    const fs::path& base) {
  return AutoDeleteDir(MakeTempDir(prefix, base));
}

AutoDeleteDir::AutoDeleteDir(AutoDeleteDir&& other) noexcept
    : path_(std::move(other.path_)), owns_(std::exchange(other.owns_, false)) {}

AutoDeleteDir& AutoDeleteDir::operator=(AutoDeleteDir&& other) noexcept {
  if (this != &other) {
    Cleanup();
    path_ = std::move(other.path_);
    owns_ = std::exchange(other.owns_, false);
  }
  return *this;
}

void AutoDeleteDir::Cleanup() noexcept {
  if (!owns_ || auto_delete_disabled.load()) {
    return;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::error_code error;
    fs::remove_all(path_, error);
    if (CheckErrorCode(path_, error)) {
      owns_ = false;
      return;
    }
  }
}

}  // namespace torvy::base
