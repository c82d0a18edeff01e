/*
 * Decides whether a status of the whole working tree can be answered without a walk. Keep stores
 * an outcome with a watcher's change count and the stamps of git's own input files, which
 * StatusInputFiles lists. Find stamps those files again and drops the entry if they differ, unless
 * only the index differs and its digest is the stored one. An outcome from another change count
 * comes back as `earlier`, for UpdatedStatus to patch with the named files or to refuse with null.
 * A change the watcher does not report leaves the count alone, so WatchesEveryDirectory checks
 * that it covers the directories involved.
 */
#include "torvy/cli/source_control/status_memo.h"

#include <absl/container/flat_hash_set.h>
#include <git2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "torvy/base/blake3.h"
#include "torvy/cli/source_control/git_client.h"

namespace torvy::cli::source_control {
namespace {

// The view points into `path` and must not outlive it. "a/b/c.txt" gives "a/b"; a path without a
// slash gives the empty view, which stands for the root of the tree.
std::string_view ParentOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view()
                                         : path.substr(0, slash);
}

// Each view is copied into a string that `out` owns, so nothing refers back to `set`. Files that
// share a directory add it once.
void AddParents(const PathSet& set, absl::flat_hash_set<std::string>& out) {
  for (const base::RelativePath& path : set) {
    out.emplace(ParentOf(path.string()));
  }
}

// A configured path, or nothing; "~/" as git expands it.
void AddConfiguredPath(git_config* config, const char* name,
                       std::vector<std::string>& out) {
  // libgit2 allocates the text, so it is copied out before the dispose, which also runs after a
  // failed lookup.
  git_buf value = GIT_BUF_INIT;
  if (git_config_get_path(&value, config, name) == 0 && value.ptr != nullptr) {
    out.emplace_back(value.ptr);
  }
  git_buf_dispose(&value);
}

// An XDG_CONFIG_HOME that is set but empty counts as unset. With HOME=/home/u and no
// XDG_CONFIG_HOME, "ignore" gives /home/u/.config/git/ignore; with neither variable the result is
// empty and the caller skips it.
std::string XdgGitFile(const char* name) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg) + "/git/" + name;
  const char* home = std::getenv("HOME");
  if (home == nullptr) return {};
  return std::string(home) + "/.config/git/" + name;
}

}  // namespace

// Gives one stamp per path, in the order of `paths`; Find relies on that to compare old and new
// stamps by position.
std::vector<FileStamp> StampFiles(const std::vector<std::string>& paths) {
  std::vector<FileStamp> stamps;
  stamps.reserve(paths.size());
  for (const std::string& path : paths) {
    FileStamp& stamp = stamps.emplace_back();
    stamp.path = path;
    struct stat status {};
    // stat follows links, so a linked configuration file is stamped by its target. A failed stat
    // leaves the default fields: two failures compare equal, while a file that appears or vanishes
    // does not.
    if (::stat(path.c_str(), &status) != 0) continue;
    stamp.exists = true;
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.mode = status.st_mode;
    stamp.size = status.st_size;
    // One count of nanoseconds: 2 s and 5 ns give 2000000005.
    stamp.mtime_ns =
        status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec;
    // The ctime also moves when a file is rewritten at the same size and its mtime is set back.
    stamp.ctime_ns =
        status.st_ctim.tv_sec * 1000000000LL + status.st_ctim.tv_nsec;
  }
  return stamps;
}

std::vector<std::string> StatusInputFiles(git_repository* repository) {
  std::vector<std::string> files;
  // Names are appended without a separator, so both directories must end in a slash, as libgit2
  // returns them. In a linked worktree the two differ: the index and config.worktree belong to the
  // worktree, the rest is shared.
  const std::string git_dir = git_repository_path(repository);
  const char* common = git_repository_commondir(repository);
  const std::string common_dir = common != nullptr ? common : git_dir;
  files.push_back(git_dir + "index");
  files.push_back(common_dir + "config");
  files.push_back(git_dir + "config.worktree");
  files.push_back(common_dir + "info/exclude");
  files.push_back(common_dir + "info/attributes");
  using FindConfig = int (*)(git_buf*);
  for (FindConfig find :
       {&git_config_find_global, &git_config_find_xdg, &git_config_find_system,
        &git_config_find_programdata}) {
    git_buf path = GIT_BUF_INIT;
    if (find(&path) == 0 && path.ptr != nullptr) files.emplace_back(path.ptr);
    git_buf_dispose(&path);
  }
  // Where the user's own ignore and attribute files are when nothing names
  // them: an absent file is stamped too, so creating one is seen.
  if (std::string path = XdgGitFile("ignore"); !path.empty())
    files.push_back(path);
  if (std::string path = XdgGitFile("attributes"); !path.empty()) {
    files.push_back(path);
  }
  // git_config_find_global reports only a file that exists, so this path is listed as well; the
  // duplicate is removed below.
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    files.push_back(std::string(home) + "/.gitconfig");
  }
  git_config* config = nullptr;
  // If the snapshot fails, only the two configured paths are left out.
  if (git_repository_config_snapshot(&config, repository) == 0) {
    AddConfiguredPath(config, "core.excludesfile", files);
    AddConfiguredPath(config, "core.attributesfile", files);
    git_config_free(config);
  }
  // std::unique removes only neighbouring duplicates, hence the sort.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

// Stamps are checked before the count, so an entry is not offered even as `earlier` once a
// configuration or exclude file changed: that can alter paths no watcher names.
StatusMemo::Lookup StatusMemo::Find(const StatusKey& key, uint64_t change_count,
                                    const IndexCheck& index) {
  auto found =
      std::find_if(entries_.begin(), entries_.end(),
                   [&](const Entry& entry) { return entry.key == key; });
  if (found == entries_.end()) return {};
  std::vector<std::string> paths;
  paths.reserve(found->stamps.size());
  for (const FileStamp& stamp : found->stamps) paths.push_back(stamp.path);
  std::vector<FileStamp> now = StampFiles(paths);
  if (now != found->stamps) {
    bool only_index = true;
    for (size_t i = 0; i < now.size(); ++i) {
      if (now[i] != found->stamps[i] && now[i].path != index.path) {
        only_index = false;
      }
    }
    // The digest is computed only when the index alone changed and there is a stored digest to
    // compare with. The test of `index.digest` comes before the call because calling an empty
    // std::function throws.
    if (!only_index || found->index_digest.empty() || !index.digest ||
        index.digest() != found->index_digest) {
      entries_.erase(found);
      return {};
    }
    // Takes over the index's new stamp, so the next Find matches without computing the digest
    // again.
    found->stamps = std::move(now);
  }
  // Any other count makes the entry `earlier`: kept at 7 and asked for at 8, it returns with
  // earlier_count 7.
  if (found->change_count != change_count) {
    return Lookup{.earlier = found->outcome,
                  .earlier_count = found->change_count};
  }
  return Lookup{.current = found->outcome};
}

// Every refusal comes before the outcome is touched, so a null return leaves `earlier` as it was.
std::shared_ptr<StatusOutcome> UpdatedStatus(
    std::shared_ptr<const StatusOutcome> earlier, const StatusKey& key,
    const std::vector<std::string>& files, const std::string& root,
    const std::function<void(const std::vector<base::RelativePath>&,
                             StatusOutcome&)>& walk) {
  std::vector<base::RelativePath> paths;
  paths.reserve(files.size());
  for (const std::string& file : files) {
    const size_t slash = file.rfind('/');
    // git reads the first two names in any directory, so "sub/.gitignore" must match too;
    // .gitmodules counts only at the root.
    const std::string_view name = std::string_view(file).substr(
        slash == std::string::npos ? 0 : slash + 1);
    // They decide the status of other files.
    if (name == ".gitignore" || name == ".gitattributes" ||
        file == ".gitmodules") {
      return nullptr;
    }
    struct stat status {};
    // lstat keeps a link to a directory a file, as git tracks it. A path that is missing goes on
    // to `walk`, since it may be a deletion.
    if (::lstat((root + "/" + file).c_str(), &status) == 0 &&
        S_ISDIR(status.st_mode)) {
      return nullptr;
    }
    base::RelativePath path(file);
    if (key.renames) {
      for (const PathSet* set :
           {&earlier->added, &earlier->deleted, &earlier->untracked}) {
        if (set->contains(path)) return nullptr;
      }
    }
    paths.push_back(std::move(path));
  }
  if (key.renames) {
    for (const auto& [now, before] : earlier->renamed_from) {
      for (const base::RelativePath& path : paths) {
        if (path == now || path == before) return nullptr;
      }
    }
  }
  StatusOutcome now;
  if (!paths.empty()) walk(paths, now);
  // The check above looked at what the files were; this one looks at what they are now, such as an
  // unmodified file since deleted.
  if (key.renames &&
      (!now.added.empty() || !now.deleted.empty() || !now.untracked.empty())) {
    return nullptr;
  }
  // Updated where it is when nothing else holds it, rather than copied
  // (every status is made as a mutable StatusOutcome).
  std::shared_ptr<StatusOutcome> updated =
      earlier.use_count() == 1
          ? std::const_pointer_cast<StatusOutcome>(std::move(earlier))
          : std::make_shared<StatusOutcome>(*earlier);
  // renamed_from is not among the sets: when renames are paired, a named file on either side of a
  // pair has already led to null.
  const std::pair<PathSet*, PathSet*> sets[] = {
      {&updated->added, &now.added},
      {&updated->deleted, &now.deleted},
      {&updated->modified, &now.modified},
      {&updated->unmodified, &now.unmodified},
      {&updated->untracked, &now.untracked}};
  for (const auto& [into, from] : sets) {
    // Each path leaves every set first, so a modified file that was written back does not stay in
    // `modified`.
    for (const base::RelativePath& path : paths) into->erase(path);
    into->insert(from->begin(), from->end());
  }
  return updated;
}

void StatusMemo::Forget(const StatusKey& key) {
  std::erase_if(entries_, [&](const Entry& entry) { return entry.key == key; });
}

void StatusMemo::Keep(StatusKey key, uint64_t change_count,
                      std::vector<FileStamp> stamps,
                      std::shared_ptr<const StatusOutcome> outcome,
                      std::string index_digest) {
  // Dropping the same key first keeps a replacement from pushing out another entry, and puts the
  // renewed one last, as the newest. Find does not reorder, so being used does not make an entry
  // younger.
  std::erase_if(entries_, [&](const Entry& entry) { return entry.key == key; });
  if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
  entries_.push_back(Entry{std::move(key), change_count, std::move(stamps),
                           std::move(outcome), std::move(index_digest)});
}

std::string IndexDigest(git_repository* repository) {
  const git::IndexPtr index = git::CurrentIndex(repository);
  if (index == nullptr) return {};
  // Fed with each path's length first, so no two indexes feed the same bytes.
  std::string fed;
  const size_t count = git_index_entrycount(index.get());
  for (size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index.get(), i);
    const std::string_view path = entry->path;
    const uint64_t length = path.size();
    // Only what the file stores and a status reads: libgit2 also marks, in
    // these fields, an entry it has just compared with its file.
    const uint16_t flags =
        entry->flags & (GIT_INDEX_ENTRY_STAGEMASK | GIT_INDEX_ENTRY_VALID);
    const uint16_t flags_extended =
        entry->flags_extended & GIT_INDEX_ENTRY_EXTENDED_FLAGS;
    fed.append(reinterpret_cast<const char*>(&length), sizeof length);
    fed.append(path);
    // These fields have fixed sizes, so the path's length is all that is needed to tell where an
    // entry ends.
    fed.append(reinterpret_cast<const char*>(&entry->mode), sizeof entry->mode);
    fed.append(reinterpret_cast<const char*>(entry->id.id), GIT_OID_RAWSZ);
    fed.append(reinterpret_cast<const char*>(&flags), sizeof flags);
    fed.append(reinterpret_cast<const char*>(&flags_extended),
               sizeof flags_extended);
  }
  return base::Blake3Hex(fed, 32);
}

bool WatchesEveryDirectory(WorkTreeWatch& watch, const StatusOutcome& outcome,
                           const std::vector<std::string>& index_paths) {
  absl::flat_hash_set<std::string> directories;
  for (const std::string& path : index_paths)
    directories.emplace(ParentOf(path));
  // Untracked files are not in the index, so the outcome's paths are needed as well.
  for (const PathSet* set :
       {&outcome.added, &outcome.deleted, &outcome.modified,
        &outcome.unmodified, &outcome.untracked}) {
    AddParents(*set, directories);
  }
  // Adds the root, so it is asked about even when no path lies directly in it: a new file could
  // appear there.
  directories.emplace();
  return watch.Watches(
      std::vector<std::string>(directories.begin(), directories.end()));
}

}  // namespace torvy::cli::source_control
