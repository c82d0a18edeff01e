/*
 * Answers source control queries for a plain directory by reading the file system, with the
 * working directory standing in as a single commit. A caller goes from NoSourceControl to a
 * NoCommit and from there to a NoTree, which walks directories and sorts files into unmodified and
 * ignored. Commits and trees hold just a raw pointer back to the NoSourceControl, so it must
 * outlive them. They share its ignore cache.
 */
#include "torvy/cli/source_control/no_source_control.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <stdexcept>
#include <system_error>
#include <utility>

#include "torvy/base/files/file.h"
#include "torvy/base/files/filesystem.h"

namespace torvy::cli::source_control {

namespace fs = std::filesystem;

NoSourceControl::NoSourceControl(const base::AbsolutePath& root)
    : SourceControl(root), ignore_cache_(root), attributes_cache_(root) {}

std::unique_ptr<Index> NoSourceControl::GetIndex(
    const std::optional<std::string>& /*index_path*/) {
  throw std::runtime_error("Index not implemented");
}

std::unique_ptr<Commit> NoSourceControl::GetHeadCommit() {
  return std::make_unique<NoCommit>(this);
}

std::unique_ptr<Commit> NoSourceControl::GetTree(const std::string& revision) {
  if (revision != "HEAD") {
    throw std::runtime_error(fmt::format(
        "NoSourceControl::GetTree only supports 'HEAD' but was given {}",
        revision));
  }
  return std::make_unique<NoCommit>(this);
}

std::unique_ptr<Commit> NoSourceControl::GetDivergentCommit() {
  return std::make_unique<NoCommit>(this);
}

std::unique_ptr<Commit> NoSourceControl::GetDivergentCommitOf(
    const std::string& revision) {
  // Goes through GetTree() for its check, so a revision other than "HEAD" throws here too.
  return GetTree(revision);
}

std::unique_ptr<Commit> NoSourceControl::GetUpstreamMergeBase() {
  // Null tells the caller that there is no upstream.
  return nullptr;
}

std::unique_ptr<Commit> NoSourceControl::GetUpstreamMergeBaseOf(
    const std::string& /*revision*/) {
  return nullptr;
}

std::unique_ptr<Commit> NoSourceControl::TryGetDivergentCommit() {
  return std::make_unique<NoCommit>(this);
}

// The name is one that GetTree() accepts, so it can be passed back in as a revision.
std::string NoSourceControl::GetTorvyBranch() { return "HEAD"; }

bool NoSourceControl::IsIgnored(const base::RelativePath& path,
                                bool is_directory) {
  return IsIgnoredFromFiles(ignore_cache_, path, is_directory);
}

// Finds the type on disk because a rule with a trailing slash, such as "build/", matches
// directories but not files.
bool NoSourceControl::IsIgnored(const base::RelativePath& path) {
  // As in git, a link to a directory is not a directory.
  const bool is_directory =
      base::FileStatus((root_ / path).path(), /*follow_links=*/false).type() ==
      fs::file_type::directory;
  return IsIgnored(path, is_directory);
}

bool NoSourceControl::IsLfsFile(const base::RelativePath& path) {
  const AttributeValue value =
      GetFilterAttribute(LoadGitAttributes(attributes_cache_, path), path);
  // The text is null both when no rule sets the filter and when the value is not a string, as for
  // a bare "filter" attribute. Neither counts as LFS.
  const std::string* text = value ? std::get_if<std::string>(&*value) : nullptr;
  return text != nullptr && *text == "lfs";
}

void NoSourceControl::SetRepoConfig(RepoConfig repo_config) {
  // The lock covers the replacement of the record; the argument is already this call's own copy,
  // so it can be moved from.
  std::lock_guard lock(mutex_);
  repo_config_ = std::move(repo_config);
}

std::shared_ptr<Tree> NoCommit::GetTree() {
  return std::make_shared<NoTree>(source_control_);
}

// The path must be relative: joining an absolute path with operator/ would drop the root.
std::string NoTree::GetFileContents(const std::string& path) {
  // Relative to the root, not to the process's working directory.
  const fs::path full = source_control_->root().path() / path;
  base::File file = base::File::Open(full, O_RDONLY, "rb");
  std::string contents;
  file.AppendRemaining(contents);
  return contents;
}

bool NoTree::IsExecutable(const std::string& path) {
  std::error_code error;
  // This overload reports failure through the error code instead of throwing, so a missing file
  // yields false. It follows links, so a link answers for its target. Directories commonly carry
  // the execute bit too, hence the test for a regular file.
  const fs::file_status status =
      fs::status(source_control_->root().path() / path, error);
  return !error && fs::is_regular_file(status) &&
         (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
}

void NoTree::GetStatusFiles(const std::vector<base::RelativePath>& directories,
                            const std::vector<base::RelativePath>& files,
                            FileStatusSets sets) {
  IgnoreSetCache& cache = source_control_->ignore_cache();
  const base::AbsolutePath& root = source_control_->root();
  for (const base::RelativePath& directory : directories) {
    IgnoreSets rule_sets = LoadIgnoreSets(cache, directory);
    // The parents are checked here because the walk may start below an ignored directory. With the
    // rule "build/", a start at "build/sub" is ignored although no rule names it. Deeper levels
    // receive this result and need not look upwards again.
    const bool ignored = IsIgnoredByRules(rule_sets, directory,
                                          /*is_directory=*/true,
                                          /*check_parents=*/true);
    WalkDirectory(root / directory, rule_sets, sets.unmodified, sets.ignored,
                  ignored);
  }
  for (const base::RelativePath& file : files) {
    // Links are followed here, unlike in the walk: a listed link to a regular file counts as a
    // file. Missing paths and directories are skipped without an error.
    if (base::FileStatus((root / file).path(), /*follow_links=*/true).type() !=
        fs::file_type::regular) {
      continue;
    }
    PathSet* target = IsIgnoredFromFiles(cache, file, /*is_directory=*/false)
                          ? sets.ignored
                          : sets.unmodified;
    // A null set means that the caller did not ask for this kind of file.
    if (target != nullptr) {
      target->insert(file);
    }
  }
}

void NoTree::GetFiles(const std::vector<base::RelativePath>& directories,
                      const std::vector<base::RelativePath>& files,
                      Tree& /*other*/, FileStatusSets sets) {
  GetStatusFiles(directories, files, sets);
}

// Walks depth first. On entry the rule sets already include those of this directory, and each push
// made for a child is undone before the next entry is looked at.
void NoTree::WalkDirectory(const base::AbsolutePath& directory,
                           IgnoreSets& sets, PathSet* unmodified,
                           PathSet* ignored, bool inherited_ignored) {
  const base::AbsolutePath& root = source_control_->root();
  for (const fs::directory_entry& entry :
       fs::directory_iterator(directory.path())) {
    // git never lists its own directory, nor a nested repository's.
    if (entry.path().filename() == ".git") {
      continue;
    }
    // Not following links also keeps a link to a parent directory from sending the walk round in a
    // loop.
    const fs::file_type type =
        base::FileStatus(entry.path(), /*follow_links=*/false).type();
    if (type != fs::file_type::regular && type != fs::file_type::directory) {
      continue;  // links, sockets, devices, pipes
    }
    const bool is_directory = type == fs::file_type::directory;
    const base::RelativePath path = base::MakeRelativePath(entry.path(), root);
    // Once a directory is ignored, everything below it is as well, and a negated rule further down
    // cannot bring a file back.
    const bool is_ignored =
        inherited_ignored ||
        IsIgnoredByRules(sets, path, is_directory, /*check_parents=*/false);
    PathSet* target = is_ignored ? ignored : unmodified;
    // This skips directories too, which saves walking them but affects the result. If just the
    // ignored set is wanted, "src" is not entered when it is not ignored itself, so an ignored
    // "src/c.gen" goes unreported.
    if (target == nullptr) {
      continue;
    }
    if (!is_directory) {
      target->insert(path);
      continue;
    }
    const base::AbsolutePath child(entry.path());
    std::shared_ptr<const GitIgnoreSet> own =
        LoadDirIgnoreSet(source_control_->ignore_cache(), child);
    // A directory's own rules hold for what is below it, so they are added after the directory
    // itself was judged and removed before its siblings are. A "*.gen" rule in "src" thus leaves
    // "other/c.gen" alone.
    if (own != nullptr) {
      sets.push_back(own);
    }
    WalkDirectory(child, sets, unmodified, ignored, is_ignored);
    if (own != nullptr) {
      sets.pop_back();
    }
  }
}

}  // namespace torvy::cli::source_control
