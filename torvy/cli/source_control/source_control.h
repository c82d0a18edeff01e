// How every other subsystem sees the repository: SourceControl, and the
// snapshots it hands out (Tree, Commit, Index). GitSourceControl realises it
// for a git repository, NoSourceControl for a plain directory.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/files/relative_path.h"

namespace torvy::cli::source_control {

// The repository settings as the source control keeps them.
struct RepoConfig {
  // The remote that identifies the repository and whose branches are
  // searched for the main branch; "origin" when empty.
  std::string torvy_primary_remote;
  // The URL of that remote, credentials hidden; only SetRepoConfig fills it.
  std::string remote_url;
  std::string host;
  std::string owner;
  std::string name;
  // Compare a branch with its upstream branch in GetUpstreamMergeBase().
  bool use_branch_upstream = false;
  // The configured main branch; detected when empty.
  std::string torvy_branch;

  friend bool operator==(const RepoConfig&, const RepoConfig&) = default;
};

using PathSet = absl::flat_hash_set<base::RelativePath>;
// A new path and the path its content had in the older state.
using RenameMap = absl::flat_hash_map<base::RelativePath, base::RelativePath>;

// Where the tree queries put their answers. A null set is a category the
// caller does not want, and also not computed.
struct FileStatusSets {
  PathSet* added = nullptr;
  PathSet* deleted = nullptr;
  PathSet* ignored = nullptr;
  // Modified or in conflict.
  PathSet* modified = nullptr;
  PathSet* unmodified = nullptr;
  PathSet* untracked = nullptr;
  // List the files inside ignored directories one by one.
  bool recurse_ignored_dirs = false;
  // Renames and copies as git finds them (`git diff -M -C`: 50 % similar,
  // copies of files the change also modified), untracked files included.
  // Both sides of a pair still land in their sets: the new path as added,
  // a renamed file's old path as deleted.
  RenameMap* renamed_from = nullptr;
};

// A snapshot of files: a commit's tree, the index, or the working directory.
class Tree {
 public:
  virtual ~Tree() = default;

  // The whole content of the file at `path` in this tree.
  virtual std::string GetFileContents(const std::string& path) = 0;
  // Whether the file at `path` is executable in this tree (git's mode
  // 100755), so that a file written from the tree keeps its execute bit.
  virtual bool IsExecutable(const std::string& path) = 0;
  // What this tree holds at `path`, a link told from a file.
  enum class EntryKind { kNone, kFile, kLink, kOther };
  virtual EntryKind GetEntryKind(const std::string& /*path*/) {
    return EntryKind::kNone;
  }
  // The status of the working tree against this tree, for `files` and
  // everything below `directories`. Nothing happens when both are empty.
  virtual void GetStatusFiles(
      const std::vector<base::RelativePath>& directories,
      const std::vector<base::RelativePath>& files, FileStatusSets sets) = 0;
  // Every file of the whole working tree's status against this tree, each
  // list sorted by the paths' text: the files on disk (added, modified,
  // unmodified and untracked) and the tracked ones deleted from it.
  struct StatusFiles {
    std::vector<base::RelativePath> present;
    std::vector<base::RelativePath> deleted;
  };
  virtual StatusFiles ListStatusFiles();
  // The differences from this tree to `other`, restricted as above.
  virtual void GetFiles(const std::vector<base::RelativePath>& directories,
                        const std::vector<base::RelativePath>& files,
                        Tree& other, FileStatusSets sets) = 0;
};

class Commit {
 public:
  virtual ~Commit() = default;

  virtual std::shared_ptr<Tree> GetTree() = 0;
  // The commit id as text.
  virtual std::string GetSha() = 0;
  // Name, then e-mail address.
  virtual std::pair<std::string, std::string> GetAuthor() = 0;
};

// The staging index.
class Index {
 public:
  virtual ~Index() = default;

  // The tree of the index content when it was opened.
  virtual std::shared_ptr<Tree> GetTree() = 0;
  // Replaces the staged content of `entry_path` with the bytes of
  // `source_path`.
  virtual void StageFile(const std::string& entry_path,
                         const std::string& source_path) = 0;
  virtual void Write() = 0;
  // Throws SituationException while another process holds the index's lock
  // file: Write() would fail, so callers check before changing anything.
  virtual void CheckNotLocked() {}
};

// WorkTreeWatch
//
// What a file watcher knows of the working tree: a status of the whole tree
// can then be kept until anything in it changes. Called from any thread.
class WorkTreeWatch {
 public:
  virtual ~WorkTreeWatch() = default;
  // The number of changes seen so far, when every change made before this
  // call is already counted; nullopt when that is not known (watching has
  // not caught up, has stopped, or leaves directories out).
  virtual std::optional<uint64_t> ChangeCount() = 0;
  // Waits a little while watching has only just begun. Called without the
  // source control's mutex: a watcher's scan asks what git ignores.
  virtual void AwaitFirstScan() {}
  // Whether changes in every one of `directories` (relative to the root,
  // "" for the root itself) are seen.
  virtual bool Watches(const std::vector<std::string>& directories) = 0;
  // The paths (relative to the root) of the files that the changes counted
  // after `from`, up to and including `to`, were about; nullopt when that
  // is not known, as when one of them was a directory's.
  virtual std::optional<std::vector<std::string>> ChangedFiles(
      uint64_t /*from*/, uint64_t /*to*/) {
    return std::nullopt;
  }
};

// SourceControl
//
// The repository as the rest of the system sees it; one per run, shared by
// pointer, used from any thread. Trees, commits and indexes keep a plain
// pointer back to it, so it must outlive them.
class SourceControl {
 public:
  virtual ~SourceControl() = default;

  // With a non-empty `index_path` that index file, else the repository's.
  virtual std::unique_ptr<Index> GetIndex(
      const std::optional<std::string>& index_path) = 0;
  virtual std::unique_ptr<Commit> GetHeadCommit() = 0;
  // The commit `revision` names.
  virtual std::unique_ptr<Commit> GetTree(const std::string& revision) = 0;
  // The merge base of HEAD and the main branch; throws UserException when
  // it cannot be computed.
  virtual std::unique_ptr<Commit> GetDivergentCommit() = 0;
  // As above for the commit `revision` names instead of HEAD: a commit
  // that is not checked out has its own branching point.
  virtual std::unique_ptr<Commit> GetDivergentCommitOf(
      const std::string& revision) = 0;
  // The merge base of HEAD and its upstream branch, or null.
  virtual std::unique_ptr<Commit> GetUpstreamMergeBase() = 0;
  // The merge base of the commit `revision` names and the upstream branch
  // of the local branch it names; null when it names no such branch.
  virtual std::unique_ptr<Commit> GetUpstreamMergeBaseOf(
      const std::string& revision) = 0;
  // GetDivergentCommit(), with a UserException logged and null returned.
  virtual std::unique_ptr<Commit> TryGetDivergentCommit() = 0;
  // The short name of the main branch, e.g. "main".
  virtual std::string GetTorvyBranch() = 0;
  virtual bool IsIgnored(const base::RelativePath& path, bool is_directory) = 0;
  // As above, finding out itself whether `path` is a directory.
  virtual bool IsIgnored(const base::RelativePath& path) = 0;
  // Whether the index has an entry below `directory`: git tracks such files
  // even where an ignore rule matches them.
  virtual bool HasIndexEntriesBelow(const base::RelativePath& /*directory*/) {
    return false;
  }
  // Whether the git attribute "filter" of `path` selects LFS.
  virtual bool IsLfsFile(const base::RelativePath& path) = 0;
  // False when no attribute source of the files directly in `directory`
  // ("." for the root) can set "filter": none of them is then an LFS file.
  // True when it may, or when that is not known.
  virtual bool MaySetFilterIn(const base::RelativePath& /*directory*/) {
    return true;
  }
  virtual void SetRepoConfig(RepoConfig repo_config) = 0;

  RepoConfig GetRepoConfig() const {
    std::lock_guard lock(mutex_);
    return repo_config_;
  }

  const base::AbsolutePath& root() const { return root_; }
  // The watch that lets the git variant keep its last status of the whole
  // tree; null for none (the default: every status walks the tree).
  void SetWorkTreeWatch(std::shared_ptr<WorkTreeWatch> watch) {
    std::lock_guard lock(mutex_);
    work_tree_watch_ = std::move(watch);
  }
  // The caller holds mutex().
  const std::shared_ptr<WorkTreeWatch>& work_tree_watch() const {
    return work_tree_watch_;
  }
  std::shared_ptr<WorkTreeWatch> GetWorkTreeWatch() const {
    std::lock_guard lock(mutex_);
    return work_tree_watch_;
  }
  // Guards the repository handle and the settings; trees, commits and
  // indexes of the git variant lock it too.
  std::mutex& mutex() const { return mutex_; }

 protected:
  explicit SourceControl(base::AbsolutePath root) : root_(std::move(root)) {}

  mutable std::mutex mutex_;
  base::AbsolutePath root_;
  RepoConfig repo_config_;
  std::shared_ptr<WorkTreeWatch> work_tree_watch_;
};

// Sorts each list by the paths' text, each path once.
void SortStatusFiles(Tree::StatusFiles& lists);
// The paths of the sets, moved out of them, as sorted lists.
Tree::StatusFiles SortedStatusFiles(PathSet& present, PathSet& deleted);
// Sets that gather every file on disk, whatever its status, in `present`,
// and the tracked files gone from disk in `deleted`.
FileStatusSets PresentAndDeletedSets(PathSet& present, PathSet& deleted);

// ListExistingFiles()
//
// The files under `directories` and among `files` that the working tree
// holds, as HEAD's tree reports them: added, modified, unmodified or
// untracked (ignored and deleted ones left out). Throws std::runtime_error
// when HEAD names no commit.
PathSet ListExistingFiles(SourceControl& source_control,
                          const std::vector<base::RelativePath>& directories,
                          const std::vector<base::RelativePath>& files);

}  // namespace torvy::cli::source_control
