// Exclusive locks on cache paths across threads and processes, and the
// completion mark of an installation directory: the file named as the
// directory followed by ".marker", written last, so an interrupted
// installation is found incomplete, wiped and installed again.
//
//   DirectoryMarker marker(dir);
//   if (marker.HoldsLock()) {
//     Install(dir);          // dir exists and is empty
//     marker.WriteMarker();  // only after success
//   }
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "torvy/base/files/file.h"

namespace torvy::base {

// ScopedPathLock
//
// Holds `path` exclusively for its lifetime: an in-process mutex per path
// excludes threads, a lockf lock on the file "{path}.lock" excludes other
// processes. Not recursive. The constructor blocks; it throws ErrnoException
// when the lock file cannot be opened or locked. The ".lock" file stays.
class ScopedPathLock {
 public:
  explicit ScopedPathLock(const std::filesystem::path& path);
  ~ScopedPathLock();
  ScopedPathLock(const ScopedPathLock&) = delete;
  ScopedPathLock& operator=(const ScopedPathLock&) = delete;

  // Whether the process-wide registry has an entry for `path`; for tests.
  static bool IsRegistered(const std::filesystem::path& path);

 private:
  std::string path_;
  bool registered_ = false;
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> mutex_lock_;
  std::optional<File> lock_file_;
  std::optional<FileLock> file_lock_;
};

// DirectoryMarker
//
// After construction either the directory was complete (its marker existed;
// no lock is taken and the marker's time is refreshed), or the directory
// exists, has been emptied and is locked, and the caller must install into
// it and then call WriteMarker(). Only absolute directories are emptied.
class DirectoryMarker {
 public:
  // Throws std::filesystem::filesystem_error when the directory cannot be
  // created, ErrnoException when it cannot be locked, UserException when
  // three attempts to empty it fail.
  explicit DirectoryMarker(const std::filesystem::path& directory);
  ~DirectoryMarker() = default;
  DirectoryMarker(const DirectoryMarker&) = delete;
  DirectoryMarker& operator=(const DirectoryMarker&) = delete;

  // True when this marker found the directory incomplete and holds its lock.
  bool HoldsLock() const { return lock_.has_value(); }

  // Marks the directory complete; does nothing unless HoldsLock(). Flushes
  // the directory's file system first, so the marker never stands beside
  // content that is not on disk. Throws ErrnoException.
  void WriteMarker();

  // Removes a complete directory and its marker (the marker first) under
  // the lock, which is then held until destruction; does nothing when
  // HoldsLock() already. Throws std::filesystem::filesystem_error.
  void DeleteMarkerAndContents();

  const std::filesystem::path& marker_path() const { return marker_path_; }

 private:
  std::filesystem::path marker_path_;
  std::optional<ScopedPathLock> lock_;
};

}  // namespace torvy::base
