// The git realisations of Tree, Commit and Index: working-tree status and
// tree-to-tree differences restricted to the files the caller names, file
// contents at a commit, and rewriting staged content.
#pragma once

#include <git2.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "torvy/cli/source_control/git_client.h"
#include "torvy/cli/source_control/git_source_control.h"
#include "torvy/cli/source_control/source_control.h"

namespace torvy::cli::source_control {

struct Pathspec;
struct StatusOutcome;

class GitTree : public Tree {
 public:
  // Takes over `tree`, and `index_repository` when given: a handle of the
  // same repository whose index is the one `tree` was read from, against
  // which the work tree's status is then taken.
  GitTree(GitSourceControl* source_control, git_tree* tree,
          git::RepositoryPtr index_repository = nullptr)
      : source_control_(source_control),
        tree_(tree),
        index_repository_(std::move(index_repository)) {}

  // Throws git::Exception when `path` is not a file of this tree.
  std::string GetFileContents(const std::string& path) override;
  // Throws git::Exception when `path` is not an entry of this tree.
  bool IsExecutable(const std::string& path) override;
  EntryKind GetEntryKind(const std::string& path) override;
  void GetStatusFiles(const std::vector<base::RelativePath>& directories,
                      const std::vector<base::RelativePath>& files,
                      FileStatusSets sets) override;
  StatusFiles ListStatusFiles() override;
  // `other` must be a GitTree (else std::bad_cast).
  void GetFiles(const std::vector<base::RelativePath>& directories,
                const std::vector<base::RelativePath>& files, Tree& other,
                FileStatusSets sets) override;

  git_tree* tree() const { return tree_.get(); }

 private:
  // The whole tree's status as the memo keeps it, or null when there is no
  // memo for it (the status is then walked into `sets`).
  std::shared_ptr<const StatusOutcome> KeptStatus(
      const std::vector<base::RelativePath>& directories,
      const std::vector<base::RelativePath>& files, const FileStatusSets& sets);
  // The status itself, a walk of the tree; the caller holds the mutex.
  void WalkStatus(Pathspec& pathspec, const FileStatusSets& sets);

  // The handle whose index a status compares the work tree with.
  git_repository* status_repository() const;

  GitSourceControl* source_control_;
  git::TreePtr tree_;
  git::RepositoryPtr index_repository_;
};

class GitCommit : public Commit {
 public:
  // Looks up the commit `id` and its tree; the caller holds the source
  // control's mutex. Throws git::Exception.
  GitCommit(GitSourceControl* source_control, const git_oid& id);

  std::shared_ptr<Tree> GetTree() override { return tree_; }
  // 40 lower-case hexadecimal digits.
  std::string GetSha() override;
  std::pair<std::string, std::string> GetAuthor() override;

 private:
  std::shared_ptr<GitTree> tree_;
  git::CommitPtr commit_;
};

class GitIndex : public Index {
 public:
  GitIndex(git_index* index, GitSourceControl* source_control,
           std::shared_ptr<GitTree> tree)
      : index_(index),
        source_control_(source_control),
        tree_(std::move(tree)) {}

  std::shared_ptr<Tree> GetTree() override { return tree_; }
  // Keeps the entry's mode (a new entry takes it from the working-tree
  // file). Throws git::Exception for a mode other than a file or a link, or
  // content of 4 GiB or more, and ErrnoException for an unreadable source.
  void StageFile(const std::string& entry_path,
                 const std::string& source_path) override;
  void Write() override;
  void CheckNotLocked() override;

 private:
  git::IndexPtr index_;
  GitSourceControl* source_control_;
  std::shared_ptr<GitTree> tree_;
};

// The pathspec of a query, matched literally: the files as given, then the
// directories (a directory holds everything below it). Empty, meaning the
// whole tree, as soon as one directory is the root ("." or empty).
struct Pathspec {
  std::vector<std::string> strings;
  std::vector<char*> pointers;

  git_strarray array() {
    return git_strarray{pointers.data(), pointers.size()};
  }
};
Pathspec BuildPathspec(const std::vector<base::RelativePath>& directories,
                       const std::vector<base::RelativePath>& files);

// AddStatusPath()
//
// Inserts the path of `file` into `set` (when not null). With
// `check_file`, symbolic links and submodules are skipped, and so is a path
// of unknown mode unless it is a regular file under `root`.
void AddStatusPath(PathSet* set, const git_diff_file& file, bool check_file,
                   const base::AbsolutePath& root);

}  // namespace torvy::cli::source_control
