// Sweeping the program's cache directories: files and links older than a
// cutoff are removed, then the directories they leave empty, with counts of
// what was seen and removed per swept directory. Downloaded tool
// directories are only ever removed under their path lock, so an install or
// a run in another process never loses its tool. Not for the repository's
// own files: nothing here knows about `.torvy`.
//
// Example:
//   Pruner pruner(stderr);
//   pruner.PruneDirectory(paths.out_dir, /*dry_run=*/false, kAllTimes);
//   for (const PruneStats& stats : pruner.stats()) ...
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace torvy::cli::cache {

// Nanoseconds since the Unix epoch: the resolution of file times, wide
// enough that "now" minus any duration cannot overflow.
using FileNanos = __int128;

// Every entry is older than this cutoff: a sweep with it removes everything.
inline constexpr FileNanos kAllTimes =
    static_cast<FileNanos>(~static_cast<unsigned __int128>(0) >> 1);

// What one sweep met and removed. Sizes are those lstat reports.
struct PruneStats {
  std::string path;
  uint64_t files_seen = 0;     // regular files and links, at any depth
  uint64_t dirs_seen = 0;      // subdirectories, at any depth
  uint64_t bytes_seen = 0;     // files, links and subdirectories
  uint64_t bytes_removed = 0;  // files and links only
  uint64_t files_removed = 0;
  uint64_t dirs_removed = 0;
};

// One clean or prune run: the sweeps in the order they ran.
class Pruner {
 public:
  // Removal errors are reported on `console`.
  explicit Pruner(std::FILE* console) : console_(console) {}

  // PruneDirectory()
  //
  // Sweeps the contents of `dir` (never `dir` itself) into a new record.
  // True when everything it met was removed (would be, in a dry run). A
  // dry run changes nothing but counts as a run that meets no error would.
  bool PruneDirectory(const std::filesystem::path& dir, bool dry_run,
                      FileNanos cutoff);

  // CleanToolDirectories()
  //
  // Empties a download cache (platform directories holding tool
  // directories with their ".marker" and ".lock" files) into a new record.
  // Each tool directory is removed, with its lock file and marker, while
  // its path lock is held, waiting for a process that uses it.
  bool CleanToolDirectories(const std::filesystem::path& download_cache,
                            bool dry_run);

  // PruneToolDirectories()
  //
  // Removes the tool directories of a download cache whose marker is older
  // than `cutoff`, with their lock file and marker. The marker's age is
  // checked again under the tool's path lock: a tool used while this waited
  // for the lock is kept. The records of these sweeps are discarded.
  void PruneToolDirectories(const std::filesystem::path& download_cache,
                            bool dry_run, FileNanos cutoff);

  const std::vector<PruneStats>& stats() const { return stats_; }

 private:
  // Sweeps the contents of `dir`. With `tool_depth` 1 the directories of
  // `dir` are tool directories, swept and removed under their path lock
  // together with their ".lock" and ".marker" files; higher depths count
  // down towards them.
  bool PruneTree(const std::filesystem::path& dir, bool dry_run,
                 FileNanos cutoff, int tool_depth, PruneStats& stats);
  // Removes one file or link older than `cutoff`; false when it is kept.
  bool PruneFile(const std::filesystem::path& path, bool dry_run,
                 FileNanos cutoff, PruneStats& stats);

  std::FILE* console_;
  std::vector<PruneStats> stats_;
};

// The modification time of `path` itself (links not followed), or nothing
// when lstat fails.
bool FileTime(const std::filesystem::path& path, FileNanos& time,
              uint64_t* size = nullptr);

// The current time on the file clock.
FileNanos NowNanos();

// FormatBytes()
//
// "0 B", else the count in the largest unit of 1000 that it reaches (up to
// "ZB"), rounded to whole units: 1234567 gives "1 MB", 999 gives "999 B".
std::string FormatBytes(uint64_t bytes);

}  // namespace torvy::cli::cache
