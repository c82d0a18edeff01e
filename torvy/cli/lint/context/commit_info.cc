/*
 * Works out what changed between a commit and the checked files, and builds a temporary copy of
 * the source tree that shows the commit's state. The change sets come from a status or a tree
 * diff; unchanged entries of the copy are links into the source, while modified and deleted files
 * are written with their older contents. MakeCommitInfo runs these steps in order and turns an
 * exception into an empty result.
 */
#include "torvy/cli/lint/context/commit_info.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/sentry/reports.h"
#include "torvy/cli/source_control/source_control.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;

// The result points into `changes`, which must stay in place until the sets are filled. Untracked
// files go into `added` too, as the commit knows neither kind.
source_control::FileStatusSets SinkOf(FileChanges& changes) {
  return {.added = &changes.added,
          .deleted = &changes.deleted,
          .modified = &changes.modified,
          .untracked = &changes.added};
}

// A paired rename needs no test of its own, since its new name is in `modified`.
bool IsChanged(const FileChanges& changes, const base::RelativePath& path) {
  return changes.added.contains(path) || changes.modified.contains(path) ||
         changes.deleted.contains(path);
}

// Removes whatever the shadow tree holds at `path` (a link or a directory of
// links), without following links.
void RemoveShadowEntry(const fs::path& path) {
  std::error_code error;
  fs::file_status status = fs::symlink_status(path, error);
  // Often nothing is there, because LinkTree leaves changed paths out.
  if (!fs::exists(status)) return;
  fs::remove_all(path);
}

// Gives `file`, just written, execute permission wherever it has read
// permission, as git checks an executable file out.
void MakeExecutable(base::File& file) {
  struct stat info;
  if (::fstat(file.Fileno(), &info) != 0) {
    throw base::ErrnoException("fstat", file.path().c_str(), errno);
  }
  const mode_t bits = info.st_mode & 0777;
  // Shifting the read bits right by two puts them on the execute bits: 0644 gives 0755, and 0640
  // gives 0750, so nobody who cannot read the file may run it.
  if (::fchmod(file.Fileno(), bits | ((bits & 0444) >> 2)) != 0) {
    throw base::ErrnoException("fchmod", file.path().c_str(), errno);
  }
}

// Makes every directory from `root` down to `directory` a real directory of
// the shadow tree: a link or a file in the way is replaced, so nothing is
// ever created through a link into the source.
void MakeRealDirectories(const fs::path& root,
                         const base::RelativePath& directory) {
  fs::path current = root;
  for (const fs::path& part : directory.path()) {
    if (part == ".") continue;
    current /= part;
    fs::file_status status = fs::symlink_status(current);
    if (fs::is_directory(status)) continue;
    if (fs::exists(status)) fs::remove(current);
    fs::create_directory(current);
  }
}

// Moves each paired file from the added to the modified ones: its issues
// are then compared with those of its older self instead of all being new.
void PairRenames(FileChanges& changes, const RenameMap& renames) {
  for (const auto& [now, before] : renames) {
    // A pair counts only if its new name was reported as added; any other pair is skipped and
    // leaves no entry in `renamed_from`.
    if (changes.added.erase(now) == 0) continue;
    changes.modified.insert(now);
    changes.renamed_from.insert_or_assign(now, before);
  }
}

}  // namespace

FileChanges FileChangesFromStatus(source_control::Tree& tree,
                                  bool pair_renames) {
  FileChanges changes;
  RenameMap renames;
  source_control::FileStatusSets sets = SinkOf(changes);
  // Without this sink `renames` stays empty, PairRenames does nothing, and a renamed file remains
  // an added one.
  if (pair_renames) sets.renamed_from = &renames;
  tree.GetStatusFiles({base::RelativePath("")}, {}, sets);
  PairRenames(changes, renames);
  return changes;
}

FileChanges FileChangesFromDiff(source_control::Tree& older,
                                source_control::Tree& newer,
                                bool pair_renames) {
  FileChanges changes;
  RenameMap renames;
  source_control::FileStatusSets sets = SinkOf(changes);
  if (pair_renames) sets.renamed_from = &renames;
  older.GetFiles({base::RelativePath("")}, {}, newer, sets);
  PairRenames(changes, renames);
  return changes;
}

// A path taken out of the sets counts as unchanged: LinkTree then links the current file, and
// MakeShadowTree writes no older text over it.
void EraseConfigPaths(FileChanges& changes,
                      const absl::flat_hash_set<std::string>& config_paths) {
  for (const std::string& text : config_paths) {
    base::RelativePath path(text);
    changes.modified.erase(path);
    changes.added.erase(path);
    changes.deleted.erase(path);
  }
}

// Descends only where something below differs and links the rest whole. If only `a/b.txt` is
// modified, `a` becomes a real directory whose other entries are linked, `a/b.txt` is left out,
// and an unchanged directory `c` is one link.
void LinkTree(const FileChanges& changes,
              const base::AbsolutePath& destination_root,
              const base::AbsolutePath& source_root,
              const base::RelativePath& directory,
              const PathSet& changed_directories) {
  for (const fs::directory_entry& entry :
       fs::directory_iterator((source_root / directory).path())) {
    const base::RelativePath relative = directory / entry.path().filename();
    const fs::path destination = (destination_root / relative).path();
    // A link that loops or leads nowhere is linked as it is, as a file.
    std::error_code error;
    // Follows links, so a link to a directory counts as a directory. With the error argument a
    // failure gives false instead of throwing.
    if (entry.is_directory(error)) {
      // Tested before IsChanged: a path can be a deleted file and at the same time a directory
      // with added files in it.
      if (changed_directories.contains(relative) ||
          changes.expanded_directories.contains(relative)) {
        fs::create_directory(destination);
        LinkTree(changes, destination_root, source_root, relative,
                 changed_directories);
      } else if (!IsChanged(changes, relative)) {
        fs::create_directory_symlink(entry.path(), destination);
      }
    } else if (!IsChanged(changes, relative)) {
      fs::create_symlink(entry.path(), destination);
    }
  }
}

base::AutoDeleteDir BuildShadowTree(const base::AbsolutePath& source_root,
                                    const FileChanges& changes,
                                    const TempDirSpec& spec) {
  PathSet changed_directories;
  for (const PathSet* set : {&changes.added, &changes.modified,
                             &changes.deleted, &changes.expanded_directories}) {
    for (const base::RelativePath& path : *set) {
      base::RelativePath parent = path;
      // `a/b/c.txt` adds `a/b`, `a` and the empty root path, which ends the loop. LinkTree needs
      // every level, since it never looks below a directory it links.
      do {
        parent = parent.ParentPath();
        changed_directories.insert(parent);
      } while (parent != base::RelativePath());
    }
  }
  base::AutoDeleteDir directory =
      base::AutoDeleteDir::Create(spec.prefix, spec.parent);
  LinkTree(changes, base::AbsolutePath(directory.path()), source_root,
           base::RelativePath(), changed_directories);
  return directory;
}

// Added files stay absent, as the commit does not have them; the loop below writes only modified
// and deleted ones.
base::AutoDeleteDir MakeShadowTree(const config::Paths& paths,
                                   const FileChanges& changes,
                                   source_control::Tree& tree,
                                   const base::AbsolutePath& source_root) {
  base::AutoDeleteDir directory = BuildShadowTree(
      source_root, changes, {"", base::ScratchBase(paths.temp_dir)});
  for (const PathSet* set : {&changes.modified, &changes.deleted}) {
    for (const base::RelativePath& path : *set) {
      // If `new.txt` was renamed from `old.txt`, the file is written under the new name, but its
      // kind, contents and mode are looked up under the old one.
      const auto before = changes.renamed_from.find(path);
      const std::string& source = before != changes.renamed_from.end()
                                      ? before->second.string()
                                      : path.string();
      // A deleted file's directory may be gone from the source, so LinkTree has not necessarily
      // made it.
      MakeRealDirectories(directory.path(), path.ParentPath());
      const fs::path destination = directory.path() / path.path();
      // Opening through a leftover link would truncate the source file behind it. A directory can
      // be in the way too, when the source now has one where the commit had a file.
      RemoveShadowEntry(destination);
      // A link of the tree is no file: left out, so that nothing reads
      // through it, nor takes its text for a file's.
      if (tree.GetEntryKind(source) == source_control::Tree::EntryKind::kLink) {
        continue;
      }
      // Read before the file is opened, so a failed read leaves no empty file behind.
      const std::string contents = tree.GetFileContents(source);
      base::File file =
          base::File::Open(destination, O_WRONLY | O_CREAT | O_TRUNC, "wb");
      file.Write(contents);
      if (tree.IsExecutable(source)) MakeExecutable(file);
    }
  }
  return directory;
}

std::optional<CommitInfo> MakeCommitInfo(
    const CommitInfoSource& source,
    std::shared_ptr<source_control::Commit> commit, bool for_upstream,
    std::string* failure) {
  // Having no commit is not a failure: nothing is logged and `failure` is left untouched.
  if (commit == nullptr) return std::nullopt;
  try {
    std::shared_ptr<source_control::Tree> tree = commit->GetTree();
    spdlog::info("Making commit info with id: {}", commit->GetSha());
    // Compares with the given tree if there is one, and otherwise with the tree's status. Renames
    // are paired only for the upstream side.
    FileChanges files =
        source.checked_tree != nullptr
            ? FileChangesFromDiff(*tree, *source.checked_tree, for_upstream)
            : FileChangesFromStatus(*tree, for_upstream);
    // `shown` shapes the shadow tree, while the result keeps the full `files`. The upstream shadow
    // thus has today's config files, yet their changes are still reported.
    FileChanges shown = files;
    if (for_upstream && source.config_paths != nullptr) {
      EraseConfigPaths(shown, *source.config_paths);
    }
    base::AutoDeleteDir shadow = MakeShadowTree(
        *source.paths, shown, *tree, base::AbsolutePath(source.source_root));
    // Taken before `shadow` is moved into the result.
    base::AbsolutePath shadow_root(shadow.path());
    return CommitInfo{std::move(commit), std::move(files), std::move(shadow),
                      std::move(shadow_root)};
  } catch (const std::exception& e) {
    std::optional<std::string> reference = sentry::TryReportException(
        e, "Error constructing upstream",
        {{sentry::SentryTag::kCallsite, "MakeCommitInfo"}}, {});
    spdlog::info("Error creating commit info (reference: {})",
                 reference.value_or("none"));
    if (failure != nullptr) *failure = e.what();
  } catch (...) {
    // Something other than a std::exception carries no message, so `failure` keeps its old value.
    spdlog::debug("Error creating commit info");
  }
  return std::nullopt;
}

}  // namespace torvy::cli::lint
