#include "torvy/base/download/path_lock.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <exception>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/filesystem.h"

namespace torvy::base {
namespace fs = std::filesystem;
namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<std::mutex>> paths;
};

// Leaked on purpose: locks may still be released by threads running during
// static destruction.
Registry& GetRegistry() {
  static auto* registry = new Registry;
  return *registry;
}

void TouchMarker(const fs::path& marker) {
  std::error_code error;
  fs::last_write_time(marker, fs::file_time_type::clock::now(), error);
  if (error) {
    spdlog::debug("Could not update mtime of marker: {}", error.message());
  }
}

bool MarkerExists(const fs::path& marker) {
  std::error_code error;  // an unreadable marker counts as absent
  return fs::exists(fs::symlink_status(marker, error));
}

// Removes `path` recursively, making a read-only tree deletable first.
void RemoveTree(const fs::path& path) {
  if (fs::is_directory(fs::symlink_status(path))) {
    AddOwnerPermissionsRecursively(path);
  }
  fs::remove_all(path);
}

// Removes `directory` with up to three attempts; throws UserException when
// all fail, since installing into leftovers would mix two installations.
void EmptyDirectory(const fs::path& directory) {
  for (int attempt = 1;; ++attempt) {
    try {
      RemoveTree(directory);
      return;
    } catch (const std::exception& e) {
      if (attempt == 3) {
        ThrowUserException("Could not empty {} for a new installation: {}",
                           directory.string(), e.what());
      }
      if (std::string_view(e.what()).find("Directory not empty") ==
          std::string_view::npos) {
        continue;
      }
      spdlog::error("Failed to delete {}", directory.string());
      std::error_code ignored;
      for (fs::directory_iterator it(directory, ignored), end;
           !ignored && it != end; it.increment(ignored)) {
        spdlog::error("Path {} that we are trying to delete contains {}",
                      directory.string(), it->path().string());
      }
    }
  }
}

// Writes the installed files of `directory` to disk, so that a crash never
// leaves a marker beside content that was not written.
void SyncFileSystemOf(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw ErrnoException("open", directory.c_str(), errno);
  const int rc = ::syncfs(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0) throw ErrnoException("syncfs", directory.c_str(), error);
}

std::string DirectoryOf(const fs::path& marker) {
  std::string directory = marker.string();
  constexpr std::string_view kSuffix = ".marker";
  if (directory.ends_with(kSuffix)) {
    directory.resize(directory.size() - kSuffix.size());
  }
  return directory;
}

}  // namespace

ScopedPathLock::ScopedPathLock(const fs::path& path)
    : path_(path.string()), registered_(true) {
  {
    Registry& registry = GetRegistry();
    const std::lock_guard<std::mutex> guard(registry.mutex);
    std::weak_ptr<std::mutex>& entry = registry.paths[path_];
    mutex_ = entry.lock();
    if (!mutex_) {
      mutex_ = std::make_shared<std::mutex>();
      entry = mutex_;
    }
  }
  try {
    mutex_lock_ = std::unique_lock<std::mutex>(*mutex_);
    lock_file_.emplace(
        File::Open(path_ + ".lock", O_WRONLY | O_CREAT | O_TRUNC, "wb"));
    file_lock_.emplace(*lock_file_);
    file_lock_->lock();
  } catch (...) {
    // The destructor does not run for a half-built object.
    file_lock_.reset();
    lock_file_.reset();
    if (mutex_lock_.owns_lock()) mutex_lock_.unlock();
    mutex_.reset();
    Registry& registry = GetRegistry();
    const std::lock_guard<std::mutex> guard(registry.mutex);
    auto it = registry.paths.find(path_);
    if (it != registry.paths.end() && it->second.expired()) {
      registry.paths.erase(it);
    }
    throw;
  }
}

ScopedPathLock::~ScopedPathLock() {
  if (file_lock_) {
    try {
      file_lock_->unlock();
    } catch (const std::exception& e) {
      // Closing the file below releases the lock anyway.
      spdlog::debug("Unlocking {}.lock failed: {}", path_, e.what());
    }
    file_lock_.reset();
  }
  lock_file_.reset();
  if (mutex_lock_.owns_lock()) mutex_lock_.unlock();
  mutex_.reset();
  if (!registered_) return;
  Registry& registry = GetRegistry();
  const std::lock_guard<std::mutex> guard(registry.mutex);
  auto it = registry.paths.find(path_);
  if (it != registry.paths.end() && it->second.expired()) {
    registry.paths.erase(it);
  }
}

bool ScopedPathLock::IsRegistered(const fs::path& path) {
  Registry& registry = GetRegistry();
  const std::lock_guard<std::mutex> guard(registry.mutex);
  return registry.paths.contains(path.string());
}

DirectoryMarker::DirectoryMarker(const fs::path& directory)
    : marker_path_(directory.string() + ".marker") {
  if (MarkerExists(marker_path_)) {
    TouchMarker(marker_path_);
    return;
  }
  fs::create_directories(directory);
  lock_.emplace(directory);
  if (MarkerExists(marker_path_)) {
    // Another thread or process finished while this one waited.
    TouchMarker(marker_path_);
    lock_.reset();
    return;
  }
  // A relative path would be resolved against whatever the working
  // directory happens to be; never wipe that.
  if (directory.has_root_directory()) {
    EmptyDirectory(directory);
    fs::create_directories(directory);
  }
}

void DirectoryMarker::WriteMarker() {
  if (!HoldsLock()) return;
  SyncFileSystemOf(DirectoryOf(marker_path_));
  File marker = File::Open(marker_path_, O_WRONLY | O_CREAT | O_TRUNC, "wb");
  marker.Close();
}

void DirectoryMarker::DeleteMarkerAndContents() {
  if (HoldsLock()) return;
  const std::string directory = DirectoryOf(marker_path_);
  lock_.reset();
  lock_.emplace(directory);
  if (fs::path(directory).has_root_directory()) {
    // The marker goes first: an interruption then leaves an incomplete
    // directory, never a marker beside half a directory.
    RemoveTree(marker_path_);
    RemoveTree(directory);
  }
  spdlog::debug("Deleted marker and contents at path '{}'", directory);
}

}  // namespace torvy::base
