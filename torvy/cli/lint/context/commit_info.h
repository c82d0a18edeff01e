// Shadow trees: a temporary directory that mirrors the repository as a
// commit or the git index has it. Unchanged entries are symbolic links into
// the source tree, one per entry of each directory above a change; changed
// files are written from the tree being shown; added files are left out.
//
// Example:
//
//   FileChanges changes = FileChangesFromStatus(*commit->GetTree());
//   base::AutoDeleteDir shadow =
//       MakeShadowTree(paths, changes, *commit->GetTree(), root);
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/relative_path.h"

namespace torvy::cli::config {
struct Paths;
}  // namespace torvy::cli::config

namespace torvy::cli::source_control {
class Commit;
class Tree;
}  // namespace torvy::cli::source_control

namespace torvy::cli::lint {

using PathSet = absl::flat_hash_set<base::RelativePath>;
using RenameMap = absl::flat_hash_map<base::RelativePath, base::RelativePath>;

// The files that differ between an older and a newer state.
struct FileChanges {
  // Content differs (also conflicts, and renames under the new path).
  PathSet modified;
  // Only in the newer state; untracked files count here.
  PathSet added;
  // Only in the older state.
  PathSet deleted;
  // Directories a shadow tree must materialise and walk into.
  PathSet expanded_directories;
  // Files git pairs as renamed or copied: the new path (in `modified`, so
  // that it is compared with its older self) and the path the older state
  // holds its content at. Only where the changes were asked with pairing.
  RenameMap renamed_from;
};

// A commit shown as a shadow tree.
struct CommitInfo {
  std::shared_ptr<source_control::Commit> commit;
  // Against the working tree (or the index), configuration files included.
  FileChanges files;
  base::AutoDeleteDir shadow_tree;
  base::AbsolutePath shadow_root;
};

// The git index shown as a shadow tree.
struct IndexInfo {
  std::shared_ptr<source_control::Tree> tree;
  FileChanges files;
  base::AutoDeleteDir shadow_tree;
  base::AbsolutePath shadow_root;
};

// Where BuildShadowTree() makes its directory.
struct TempDirSpec {
  std::string prefix;
  std::filesystem::path parent;
};

// FileChangesFromStatus()
//
// The working tree's changes against `tree`, over the whole repository.
// With `pair_renames`, a renamed or copied file is modified under its new
// path instead of added (see FileChanges::renamed_from).
FileChanges FileChangesFromStatus(source_control::Tree& tree,
                                  bool pair_renames = false);

// FileChangesFromDiff()
//
// The changes from `older` to `newer`, renames paired as above.
FileChanges FileChangesFromDiff(source_control::Tree& older,
                                source_control::Tree& newer,
                                bool pair_renames = false);

// EraseConfigPaths()
//
// Removes `config_paths` from the modified, added and deleted files, so a
// shadow tree links those files to the source instead.
void EraseConfigPaths(FileChanges& changes,
                      const absl::flat_hash_set<std::string>& config_paths);

// BuildShadowTree()
//
// A new directory under `spec` holding the linked skeleton of `source_root`
// for `changes`; writes no file. Changed entries are left out; directories
// above a change are real directories. Throws on file-system errors (the
// partial directory is removed).
base::AutoDeleteDir BuildShadowTree(const base::AbsolutePath& source_root,
                                    const FileChanges& changes,
                                    const TempDirSpec& spec);

// LinkTree()
//
// Links the entries of `source_root`/`directory` into the same place below
// `destination_root` and recurses into the changed directories.
void LinkTree(const FileChanges& changes,
              const base::AbsolutePath& destination_root,
              const base::AbsolutePath& source_root,
              const base::RelativePath& directory,
              const PathSet& changed_directories);

// MakeShadowTree()
//
// BuildShadowTree() in the run's temporary directory, then the modified and
// deleted files written with their content in `tree` (a renamed file's from
// its old path); a link of `tree` at such a path is left out. A file
// written there replaces whatever the skeleton holds at its path (a link or
// a directory, when the working tree has another kind of entry), never
// writing through a link into the source.
base::AutoDeleteDir MakeShadowTree(const config::Paths& paths,
                                   const FileChanges& changes,
                                   source_control::Tree& tree,
                                   const base::AbsolutePath& source_root);

// What MakeCommitInfo() needs of the session.
struct CommitInfoSource {
  const config::Paths* paths = nullptr;
  // The tree the session checks when that is a snapshot (the index, or a
  // commit): changes are then taken against it instead of the working tree.
  source_control::Tree* checked_tree = nullptr;
  // The files linked to the source in an upstream's shadow tree, so the
  // upstream is linted with the current configuration.
  const absl::flat_hash_set<std::string>* config_paths = nullptr;
  // The directory the shadow tree links to: the session's current root.
  std::filesystem::path source_root;
};

// MakeCommitInfo()
//
// `commit` with its changes and shadow tree; empty for a null commit. Never
// throws: failures are reported and logged and give an empty result, with
// the failure's message in `*failure` when given.
std::optional<CommitInfo> MakeCommitInfo(
    const CommitInfoSource& source,
    std::shared_ptr<source_control::Commit> commit, bool for_upstream,
    std::string* failure = nullptr);

}  // namespace torvy::cli::lint
