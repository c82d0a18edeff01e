// The thin in-process wrapper over libgit2 used by the git commands, the
// announcements and a few other places that need a repository handle of
// their own, with the exception that every failing libgit2 call becomes.
// The lint engine's long-lived repository is GitSourceControl, not this.
#pragma once

#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "torvy/cli/source_control/attribute_value.h"

namespace torvy::cli::git {

// A failed libgit2 call: libgit2's own message and error class.
class Exception : public std::runtime_error {
 public:
  // Copies `error`; a null record (libgit2 kept none) gives a generic text.
  explicit Exception(const git_error* error);
  Exception(const std::string& message, int error_class);

  int error_class() const { return error_class_; }

 private:
  int32_t error_class_;
};

// Check()
//
// Throws Exception from git_error_last() when `result` is negative; returns
// the result otherwise.
int Check(int result);

// CheckOpen()
//
// Check() for opening the repository at `path`. A repository that belongs to
// another user (git's "dubious ownership") is the user's situation, not a
// fault: it throws base::SituationException with git's reason and the
// safe.directory setting that lifts it.
int CheckOpen(int result, const std::filesystem::path& path);

// EnsureLibgit2Initialized()
//
// Initialises libgit2 once per process (it is also done before main runs);
// shutdown happens at exit. A failure prints libgit2's message and exits 1.
void EnsureLibgit2Initialized();

// Owning handles: libgit2 objects freed with their own free functions.
struct GitDeleter {
  void operator()(git_repository* p) const { git_repository_free(p); }
  void operator()(git_reference* p) const { git_reference_free(p); }
  void operator()(git_branch_iterator* p) const { git_branch_iterator_free(p); }
  void operator()(git_commit* p) const { git_commit_free(p); }
  void operator()(git_tree* p) const { git_tree_free(p); }
  void operator()(git_object* p) const { git_object_free(p); }
  void operator()(git_blob* p) const { git_blob_free(p); }
  void operator()(git_index* p) const { git_index_free(p); }
  void operator()(git_revwalk* p) const { git_revwalk_free(p); }
  void operator()(git_remote* p) const { git_remote_free(p); }
  void operator()(git_status_list* p) const { git_status_list_free(p); }
  void operator()(git_diff* p) const { git_diff_free(p); }
};
using RepositoryPtr = std::unique_ptr<git_repository, GitDeleter>;
using ReferencePtr = std::unique_ptr<git_reference, GitDeleter>;
using BranchIteratorPtr = std::unique_ptr<git_branch_iterator, GitDeleter>;
using CommitPtr = std::unique_ptr<git_commit, GitDeleter>;
using TreePtr = std::unique_ptr<git_tree, GitDeleter>;
using ObjectPtr = std::unique_ptr<git_object, GitDeleter>;
using BlobPtr = std::unique_ptr<git_blob, GitDeleter>;
using IndexPtr = std::unique_ptr<git_index, GitDeleter>;
using RevwalkPtr = std::unique_ptr<git_revwalk, GitDeleter>;
using RemotePtr = std::unique_ptr<git_remote, GitDeleter>;
using StatusListPtr = std::unique_ptr<git_status_list, GitDeleter>;
using DiffPtr = std::unique_ptr<git_diff, GitDeleter>;

// CurrentIndex()
//
// The index of `repository` as it is on disk now (read again only when the
// file changed since it was last read); null when it cannot be read. The
// caller serialises uses of the handle.
IndexPtr CurrentIndex(git_repository* repository);

using AttributeValue = source_control::AttributeValue;

// GitClient
//
// Owns one repository handle for the life of a command; used by one thread
// at a time.
class GitClient {
 public:
  // Opens the repository at or above `path` (searching upwards, not across
  // file systems). An empty path opens nothing. Throws Exception.
  explicit GitClient(std::filesystem::path path);
  virtual ~GitClient();
  GitClient(const GitClient&) = delete;
  GitClient& operator=(const GitClient&) = delete;

  // `flags` are libgit2's GIT_ATTR_CHECK_* flags; `path` is relative to the
  // work tree. Throws std::runtime_error "Unexpected value type" for a value
  // libgit2 cannot classify.
  virtual AttributeValue GetAttribute(uint32_t flags, const std::string& path,
                                      const std::string& name);
  virtual bool IsIgnored(const std::string& path);

  // `flags` is a git_branch_t: GIT_BRANCH_LOCAL, GIT_BRANCH_REMOTE or both.
  BranchIteratorPtr NewBranchIterator(git_branch_t flags);
  // The next branch, or nothing at the end of the iteration.
  ReferencePtr NextBranch(git_branch_iterator* iterator);
  // The short name: without "refs/heads/" or "refs/remotes/".
  std::string BranchName(const git_reference* reference);
  CommitPtr LookupCommit(const git_oid& id);
  // The commits reachable from `start` before `stop` is met, in libgit2's
  // walk order, `stop` excluded. Empty when `stop` is never met.
  std::vector<CommitPtr> WalkCommits(const git_oid& stop, const git_oid& start);
  // `reference` is a full name such as "refs/heads/main".
  void SetHead(const std::string& reference);

  const std::filesystem::path& path() const { return path_; }
  // Null for a client built on an empty path.
  git_repository* repository() const { return repository_.get(); }

 private:
  std::filesystem::path path_;
  RepositoryPtr repository_;
};

// DiscoverGitDir()
//
// The git directory of the repository around `start`, as the configuration
// needs it to find the exclude file: the main repository's ".git" for a
// linked work tree, nothing for a submodule or outside any repository.
// Never throws for a missing repository.
std::optional<std::filesystem::path> DiscoverGitDir(
    const std::filesystem::path& start);

}  // namespace torvy::cli::git
