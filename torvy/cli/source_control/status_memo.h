// The last statuses of the whole working tree, kept while a file watcher
// has seen nothing in the tree change and git's own files (the index, the
// configuration, the exclude and attribute files) are as they were: a check
// with nothing to do then walks no files.
//
//   StatusMemo memo;
//   memo.Keep(key, count, StampFiles(paths), outcome);
//   if (auto kept = memo.Find(key, watch.ChangeCount())) ...
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvy/cli/source_control/source_control.h"

struct git_repository;

namespace torvy::cli::source_control {

// One status of the whole tree, in the sets GetStatusFiles fills.
struct StatusOutcome {
  PathSet added;
  PathSet deleted;
  PathSet modified;
  PathSet unmodified;
  PathSet untracked;
  RenameMap renamed_from;
};

// The stat of one file a status depends on; a missing file is a stamp too.
struct FileStamp {
  std::string path;
  bool exists = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t mode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

std::vector<FileStamp> StampFiles(const std::vector<std::string>& paths);

// The files outside the working tree that git reads for a status of
// `repository`: its index, configuration, exclude and attribute files, the
// user's and the system's. The caller holds the source control's mutex.
std::vector<std::string> StatusInputFiles(git_repository* repository);

// Which status a kept one answers.
struct StatusKey {
  // The baseline tree's id.
  std::string tree;
  bool unmodified = false;
  bool untracked = false;
  bool renames = false;

  friend bool operator==(const StatusKey&, const StatusKey&) = default;
};

// Not thread-safe: the source control's mutex guards it.
class StatusMemo {
 public:
  static constexpr size_t kCapacity = 4;

  // The outcome kept for `key` when it was taken at `change_count` and its
  // stamped files are unchanged; else null, and the entry is dropped.
  std::shared_ptr<const StatusOutcome> Find(const StatusKey& key,
                                            uint64_t change_count);
  // Replaces any entry of `key`; the oldest entry goes when full.
  void Keep(StatusKey key, uint64_t change_count, std::vector<FileStamp> stamps,
            std::shared_ptr<const StatusOutcome> outcome);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    StatusKey key;
    uint64_t change_count = 0;
    std::vector<FileStamp> stamps;
    std::shared_ptr<const StatusOutcome> outcome;
  };
  // Oldest first.
  std::vector<Entry> entries_;
};

// Whether `watch` sees every directory that holds a path of `outcome` or an
// entry of `index_paths`: a tracked file in a directory the watcher leaves
// out (an ignored one) could change unseen.
bool WatchesEveryDirectory(WorkTreeWatch& watch, const StatusOutcome& outcome,
                           const std::vector<std::string>& index_paths);

}  // namespace torvy::cli::source_control
