// The source control of a directory that is not under git: no history, the
// working directory is the only commit ("HEAD"), and ignore and attribute
// rules are read from git's rule files by the program itself.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvy/cli/source_control/git_attributes.h"
#include "torvy/cli/source_control/git_ignore.h"
#include "torvy/cli/source_control/source_control.h"

namespace torvy::cli::source_control {

class NoSourceControl : public SourceControl {
 public:
  explicit NoSourceControl(const base::AbsolutePath& root);

  // Throws std::runtime_error "Index not implemented".
  std::unique_ptr<Index> GetIndex(
      const std::optional<std::string>& index_path) override;
  std::unique_ptr<Commit> GetHeadCommit() override;
  // Only "HEAD" exists; any other revision throws std::runtime_error.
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
  // A path that does not exist counts as a file.
  bool IsIgnored(const base::RelativePath& path) override;
  // True only for the filter value "lfs" itself.
  bool IsLfsFile(const base::RelativePath& path) override;
  void SetRepoConfig(RepoConfig repo_config) override;

  IgnoreSetCache& ignore_cache() { return ignore_cache_; }

 private:
  IgnoreSetCache ignore_cache_;
  AttributesSetCache attributes_cache_;
};

// The working directory as the only commit, named "HEAD".
class NoCommit : public Commit {
 public:
  explicit NoCommit(NoSourceControl* source_control)
      : source_control_(source_control) {}

  std::shared_ptr<Tree> GetTree() override;
  std::string GetSha() override { return "HEAD"; }
  std::pair<std::string, std::string> GetAuthor() override { return {}; }

 private:
  NoSourceControl* source_control_;
};

// The files of the working directory, all of them unmodified or ignored.
class NoTree : public Tree {
 public:
  explicit NoTree(NoSourceControl* source_control)
      : source_control_(source_control) {}

  // `path` is relative to the root. Throws ErrnoException.
  std::string GetFileContents(const std::string& path) override;
  // The owner's execute bit of the file; false when it cannot be read.
  bool IsExecutable(const std::string& path) override;
  // Fills only `unmodified` and `ignored`; symbolic links met while walking
  // a directory are neither listed nor followed.
  void GetStatusFiles(const std::vector<base::RelativePath>& directories,
                      const std::vector<base::RelativePath>& files,
                      FileStatusSets sets) override;
  // The same as GetStatusFiles(): there is no other tree to compare with.
  void GetFiles(const std::vector<base::RelativePath>& directories,
                const std::vector<base::RelativePath>& files, Tree& other,
                FileStatusSets sets) override;

 private:
  void WalkDirectory(const base::AbsolutePath& directory, IgnoreSets& sets,
                     PathSet* unmodified, PathSet* ignored,
                     bool inherited_ignored);

  NoSourceControl* source_control_;
};

}  // namespace torvy::cli::source_control
