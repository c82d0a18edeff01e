/*
 * Sweeps cache directories depth first, deleting what is older than a cutoff and counting it in
 * one record per sweep. PruneDirectory and CleanToolDirectories open a record and hand it to
 * PruneTree, which recurses into subdirectories and passes files and links to PruneFile.
 * PruneToolDirectories instead picks tool directories by the age of their markers and sweeps each
 * through PruneDirectory under its path lock. A failed removal is printed and the sweep goes on,
 * while a failure to read a type or change permissions throws, unless the path has vanished.
 */
#include "torvy/cli/cache/prune.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <system_error>

#include "torvy/base/download/path_lock.h"

namespace torvy::cli::cache {
namespace {

namespace fs = std::filesystem;

constexpr fs::perms kOwnerAll = fs::perms::owner_all;

bool IsMissing(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory;
}

void ThrowUnlessMissing(const std::error_code& error, const char* what,
                        const fs::path& path) {
  if (error && !IsMissing(error)) throw fs::filesystem_error(what, path, error);
}

// The entries of `dir`, listed before anything in it changes; an unreadable
// directory lists as empty.
std::vector<fs::path> ListDirectory(const fs::path& dir) {
  std::vector<fs::path> entries;
  std::error_code error;
  fs::directory_iterator it(dir, error);
  if (error) return entries;
  // A directory that cannot be opened returns above, but a read error midway throws. If the
  // directory vanishes during the listing, the entries read so far are returned.
  for (const fs::directory_iterator end; it != end;) {
    entries.push_back(it->path());
    it.increment(error);
    if (IsMissing(error)) break;
    ThrowUnlessMissing(error, "cannot read directory", dir);
  }
  return entries;
}

// Appends to the last component without a separator. Replacing the extension would not do:
// "1.0-abc" would become "1.lock" instead of "1.0-abc.lock".
fs::path WithSuffix(const fs::path& path, std::string_view suffix) {
  fs::path result = path;
  result += suffix;
  return result;
}

// "{dir}.lock" or "{dir}.marker" beside an existing tool directory: they are
// removed with the directory, under its lock.
bool BelongsToToolDirectory(const fs::path& path) {
  const fs::path extension = path.extension();
  if (extension != ".lock" && extension != ".marker") return false;
  std::error_code error;
  fs::path dir = path;
  // Strips the last extension only, so "1.0-abc.lock" gives "1.0-abc". The link itself is examined
  // below, so a link to a directory does not count as a tool directory.
  dir.replace_extension();
  return fs::is_directory(fs::symlink_status(dir, error));
}

}  // namespace

// Leaves `time` and `size` untouched on failure, so callers must test the result before using
// them.
bool FileTime(const fs::path& path, FileNanos& time, uint64_t* size) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  // Widened before the multiplication, so the product is computed in 128 bits.
  time = static_cast<FileNanos>(info.st_mtim.tv_sec) * 1'000'000'000 +
         info.st_mtim.tv_nsec;
  if (size != nullptr) *size = static_cast<uint64_t>(info.st_size);
  return true;
}

FileNanos NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string FormatBytes(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B",  "KB", "MB", "GB",
                                           "TB", "PB", "EB", "ZB"};
  if (bytes == 0) return fmt::format("{} {}", 0, "B");
  // The number of whole digits less one, divided by 3 in integers, picks the unit: 1234567 has
  // log10 of about 6.09, so 6 / 3 = 2 selects "MB". Zero has no logarithm and is answered above.
  const int index =
      std::min(7, static_cast<int>(std::log10(static_cast<double>(bytes))) / 3);
  const double value =
      static_cast<double>(bytes) / std::pow(1000.0, static_cast<double>(index));
  // Rounding comes after the unit is chosen, so 999999999 prints as "1000 MB" and not "1 GB".
  return fmt::format("{:.{}f} {}", value, 0, kUnits[index]);
}

bool Pruner::PruneDirectory(const fs::path& dir, bool dry_run,
                            FileNanos cutoff) {
  stats_.push_back(PruneStats{.path = dir.string()});
  // The reference is taken after the push_back, which may move the records, and stays valid
  // because PruneTree never adds one. A caller's reference into stats() may not survive the next
  // sweep.
  return PruneTree(dir, dry_run, cutoff, /*tool_depth=*/0, stats_.back());
}

bool Pruner::CleanToolDirectories(const fs::path& download_cache,
                                  bool dry_run) {
  stats_.push_back(PruneStats{.path = download_cache.string()});
  // Platform directories hold the tool directories.
  return PruneTree(download_cache, dry_run, kAllTimes, /*tool_depth=*/2,
                   stats_.back());
}

bool Pruner::PruneFile(const fs::path& path, bool dry_run, FileNanos cutoff,
                       PruneStats& stats) {
  ++stats.files_seen;
  FileNanos time = 0;
  uint64_t size = 0;
  if (!FileTime(path, time, &size)) return false;
  stats.bytes_seen += size;
  // A file exactly as old as the cutoff is kept, whereas PruneTree removes an emptied directory of
  // that age. Kept files still count as seen.
  if (time >= cutoff) return false;
  if (!dry_run) {
    std::error_code error;
    // A file that is already gone sets no error here and is counted as removed.
    fs::remove(path, error);
    if (error) {
      fmt::print(console_, "Error removing file {}\n", path.string());
      return false;
    }
  }
  stats.bytes_removed += size;
  ++stats.files_removed;
  return true;
}

// Returns true only if nothing it met was kept, which is how the caller learns that `dir` is empty
// or, in a dry run, would be. From a download cache the depth runs 2 for platform directories, 1
// for tool directories, then 0 for everything inside them.
bool Pruner::PruneTree(const fs::path& dir, bool dry_run, FileNanos cutoff,
                       int tool_depth, PruneStats& stats) {
  bool result = true;
  for (const fs::path& path : ListDirectory(dir)) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    // The listing is a snapshot, so a lock file or marker in it may already have gone together
    // with its tool directory.
    if (IsMissing(error)) continue;
    ThrowUnlessMissing(error, "cannot read the type of", path);

    if (fs::is_symlink(status) || fs::is_regular_file(status)) {
      // Taken care of by the tool directory's removal, under its lock.
      if (tool_depth == 1 && BelongsToToolDirectory(path)) continue;
      if (!PruneFile(path, dry_run, cutoff, stats)) result = false;
      continue;
    }
    if (!fs::is_directory(status)) continue;  // sockets, pipes, devices

    // Another process installs into or runs from a tool directory only
    // while it holds the directory's lock.
    std::optional<base::ScopedPathLock> lock;
    if (tool_depth == 1) lock.emplace(path);

    ++stats.dirs_seen;
    const fs::perms old_perms = status.permissions();
    bool perms_changed = false;
    // The owner needs read, write and search permission to list a directory and delete its
    // entries. Mode 0500 becomes 0700 for the sweep; the other bits stay as they are.
    if ((old_perms & kOwnerAll) != kOwnerAll && !dry_run) {
      fs::permissions(path, old_perms | kOwnerAll, fs::perm_options::replace,
                      error);
      ThrowUnlessMissing(error, "cannot change the permissions of", path);
      perms_changed = !error;
    }
    // Puts the old mode back on each path that leaves the directory in place, including an
    // exception from the recursion.
    const auto restore = [&] {
      if (!perms_changed) return;
      std::error_code restore_error;
      fs::permissions(path, old_perms, fs::perm_options::replace,
                      restore_error);
      ThrowUnlessMissing(restore_error, "cannot restore the permissions of",
                         path);
    };

    // The time must be read before the recursion: deleting entries sets a directory's modification
    // time to now, which would make it look too new to remove.
    FileNanos time = 0;
    uint64_t size = 0;
    if (!FileTime(path, time, &size)) {
      result = false;
      restore();
      continue;
    }
    stats.bytes_seen += size;
    bool emptied = false;
    try {
      emptied = PruneTree(path, dry_run, cutoff,
                          tool_depth > 1 ? tool_depth - 1 : 0, stats);
    } catch (...) {
      restore();
      throw;
    }
    bool removed = false;
    if (emptied && time <= cutoff) {
      // Nothing was deleted, but the directory counts as gone so that its parent can count as
      // emptied too.
      if (dry_run) {
        removed = true;
      } else {
        fs::remove(path, error);
        if (error) {
          fmt::print(console_, "Error removing directory {}\n", path.string());
        } else {
          removed = true;
        }
      }
    }
    if (removed) {
      ++stats.dirs_removed;
    } else {
      result = false;
      restore();
    }
    if (tool_depth == 1) {
      // The lock file and the marker go last, still under the lock. A tool
      // directory that was only partly emptied loses its marker too, so
      // that its next user installs it again rather than trusting what is
      // left; its lock file then stays beside it.
      const fs::path lock_file = WithSuffix(path, ".lock");
      const fs::path marker = WithSuffix(path, ".marker");
      if (fs::exists(fs::symlink_status(lock_file, error))) {
        if (removed) {
          if (!PruneFile(lock_file, dry_run, kAllTimes, stats)) result = false;
        } else {
          // Counted as seen although it stays, since the loop skipped it as belonging to this tool
          // directory.
          ++stats.files_seen;
          FileNanos ignored = 0;
          uint64_t lock_size = 0;
          if (FileTime(lock_file, ignored, &lock_size)) {
            stats.bytes_seen += lock_size;
          }
        }
      }
      if (fs::exists(fs::symlink_status(marker, error)) &&
          !PruneFile(marker, dry_run, kAllTimes, stats)) {
        result = false;
      }
    }
  }
  return result;
}

void Pruner::PruneToolDirectories(const fs::path& download_cache, bool dry_run,
                                  FileNanos cutoff) {
  std::vector<fs::path> markers;
  for (const fs::path& platform : ListDirectory(download_cache)) {
    std::error_code error;
    if (!fs::is_directory(fs::status(platform, error))) continue;
    for (const fs::path& path : ListDirectory(platform)) {
      if (path.extension() == ".marker" &&
          fs::is_regular_file(fs::status(path, error))) {
        markers.push_back(path);
      }
    }
  }
  for (const fs::path& marker : markers) {
    FileNanos time = 0;
    if (!FileTime(marker, time) || time >= cutoff) continue;
    // Turns "lint/1.0-abc.marker" into "lint/1.0-abc", the path that the lock is taken on.
    fs::path tool_dir = marker;
    tool_dir.replace_extension();
    base::ScopedPathLock lock(tool_dir);
    // Someone may have used the tool while this waited for the lock.
    if (!FileTime(marker, time) || time >= cutoff) continue;
    // This sweep runs at tool depth 0, so it does not try to take the lock already held here. It
    // empties the directory but leaves the directory itself to the loop below. A tool directory
    // that no longer exists lists as empty and passes, so its leftover lock file and marker are
    // removed too.
    if (!PruneDirectory(tool_dir, dry_run, kAllTimes) || dry_run) continue;
    // Stops at the first failure; a missing path counts as removed.
    for (const fs::path& path :
         {tool_dir, WithSuffix(tool_dir, ".lock"), marker}) {
      std::error_code error;
      fs::remove(path, error);
      if (error && !IsMissing(error)) break;
    }
  }
}

}  // namespace torvy::cli::cache
