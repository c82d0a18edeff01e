// The source control of a git repository, in process through libgit2: one
// repository handle for the object's whole life, every use of it serialised
// on the base mutex.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "torvy/cli/source_control/source_control.h"
#include "torvy/cli/source_control/status_memo.h"

struct git_repository;
struct git_reference;

namespace torvy::cli::source_control {

class GitSourceControl : public SourceControl {
 public:
  // Opens the repository at exactly `root` (no search upwards). Throws
  // git::Exception.
  explicit GitSourceControl(const std::string& root);
  ~GitSourceControl() override;

  // Opening another index file never replaces the index of the shared
  // repository handle.
  std::unique_ptr<Index> GetIndex(
      const std::optional<std::string>& index_path) override;
  std::unique_ptr<Commit> GetHeadCommit() override;
  std::unique_ptr<Commit> GetTree(const std::string& revision) override;
  std::unique_ptr<Commit> GetDivergentCommit() override;
  std::unique_ptr<Commit> GetDivergentCommitOf(
      const std::string& revision) override;
  std::unique_ptr<Commit> GetUpstreamMergeBase() override;
  std::unique_ptr<Commit> GetUpstreamMergeBaseOf(
      const std::string& revision) override;
  std::unique_ptr<Commit> TryGetDivergentCommit() override;
  std::string GetTorvyBranch() override;
  bool IsIgnored(const base::RelativePath& path, bool is_directory) override;
  // False for a path the index holds: ignore rules keep out only untracked
  // files, whatever git_ignore_path_is_ignored says of a tracked one.
  bool IsIgnored(const base::RelativePath& path) override;
  // As the index is on disk now.
  bool HasIndexEntriesBelow(const base::RelativePath& directory) override;
  // True when the value of "filter" contains "lfs" and the repository's
  // configuration gives that filter a clean or process command.
  bool IsLfsFile(const base::RelativePath& path) override;
  // Reads the attribute files of the directory and its parents (in the work
  // tree and the index), the repository's, the user's and the system's: any
  // mention of "filter" in one of them answers true.
  bool MaySetFilterIn(const base::RelativePath& directory) override;
  // Completes the settings from the primary remote's URL unless host, owner
  // and name are all given.
  void SetRepoConfig(RepoConfig repo_config) override;

  // The handle; use it only while holding mutex().
  git_repository* repository() const { return repository_; }

  // Further handles on the repository, for walks side by side: each is used
  // by one caller at a time and kept for the next, so that its index stays
  // loaded. TakeSpareHandle() opens one when none is free and throws
  // git::Exception.
  git_repository* TakeSpareHandle();
  void ReturnSpareHandle(git_repository* handle);

  // The kept statuses of the whole tree; use it only while holding mutex().
  StatusMemo& status_memo() { return status_memo_; }

 private:
  StatusMemo status_memo_;
  git_repository* repository_ = nullptr;
  std::mutex spare_mutex_;
  std::vector<git_repository*> spare_;
};

// GetTorvyBranchReference()
//
// The main branch: the configured one, else the primary remote's HEAD,
// "main" or "master", else the local "main" or "master". Throws
// UserException when none exists. The caller holds the source control's
// mutex and frees the reference.
git_reference* GetTorvyBranchReference(GitSourceControl& source_control,
                                       const RepoConfig& repo_config);

}  // namespace torvy::cli::source_control
