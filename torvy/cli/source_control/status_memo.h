// The last statuses of the whole working tree, kept while git's own files
// (the index, the configuration, the exclude and attribute files) are as
// they were: a check with nothing to do then walks no files, and one after
// an edit looks again only at the files a watcher names.
//
//   StatusMemo memo;
//   memo.Keep(key, count, StampFiles(paths), outcome);
//   StatusMemo::Lookup found = memo.Find(key, *watch.ChangeCount());
//   if (found.current) ...  // else UpdatedStatus(*found.earlier, ...)
#pragma once

#include <cstdint>
#include <functional>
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

// The index among a status's stamped files, and a digest of its entries
// without their file stats (IndexDigest): git rewrites the index after
// refreshing those alone, which changes no file's status.
struct IndexCheck {
  std::string path;
  std::function<std::string()> digest;
};

// Not thread-safe: the source control's mutex guards it.
class StatusMemo {
 public:
  static constexpr size_t kCapacity = 4;

  // What is kept for `key` while its stamped files are unchanged; an entry
  // whose files changed is dropped.
  struct Lookup {
    // Taken at the change count asked for: the status as it is.
    std::shared_ptr<const StatusOutcome> current;
    // Taken at an earlier count, `earlier_count`: the status as it was then.
    std::shared_ptr<const StatusOutcome> earlier;
    uint64_t earlier_count = 0;
  };
  // An entry whose only changed file is the index is kept while the index's
  // digest is the one it was kept with.
  Lookup Find(const StatusKey& key, uint64_t change_count,
              const IndexCheck& index);
  // Replaces any entry of `key`; the oldest entry goes when full. An empty
  // `index_digest` is never taken for the index's.
  void Keep(StatusKey key, uint64_t change_count, std::vector<FileStamp> stamps,
            std::shared_ptr<const StatusOutcome> outcome,
            std::string index_digest);
  // Drops any entry of `key`.
  void Forget(const StatusKey& key);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    StatusKey key;
    uint64_t change_count = 0;
    std::vector<FileStamp> stamps;
    std::shared_ptr<const StatusOutcome> outcome;
    std::string index_digest;
  };
  // Oldest first.
  std::vector<Entry> entries_;
};

// `earlier` with the entries of `files` as `walk` finds them now (`walk`
// fills the sets it is given with the status of just those files); null
// when a change to those files could change other entries: a change to an
// ignore or attribute file, a directory among them, or, when renames are
// paired, a file that is or becomes added, deleted or untracked. `earlier`
// itself is updated when nothing else holds it.
std::shared_ptr<StatusOutcome> UpdatedStatus(
    std::shared_ptr<const StatusOutcome> earlier, const StatusKey& key,
    const std::vector<std::string>& files, const std::string& root,
    const std::function<void(const std::vector<base::RelativePath>&,
                             StatusOutcome&)>& walk);

// Whether `watch` sees every directory that holds a path of `outcome` or an
// entry of `index_paths`: a tracked file in a directory the watcher leaves
// out (an ignored one) could change unseen.
bool WatchesEveryDirectory(WorkTreeWatch& watch, const StatusOutcome& outcome,
                           const std::vector<std::string>& index_paths);

// A digest of the index of `repository` as it is on disk: each entry's path,
// mode, object id, stage and stored flags, not its file stats. Empty when the
// index cannot be read. The caller holds the source control's mutex.
std::string IndexDigest(git_repository* repository);

}  // namespace torvy::cli::source_control
