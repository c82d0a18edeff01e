#include "torvy/cli/source_control/git_tree.h"

#include <absl/container/flat_hash_map.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <system_error>
#include <typeinfo>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/hardware/processors.h"
#include "torvy/cli/source_control/log.h"
#include "torvy/cli/source_control/similarity.h"
#include "torvy/cli/source_control/status_memo.h"

namespace torvy::cli::source_control {
namespace {

bool IsDelta(const git_diff_delta* delta, git_delta_t status) {
  return delta != nullptr && delta->status == status;
}

bool IsChanged(const git_diff_delta* delta) {
  return IsDelta(delta, GIT_DELTA_MODIFIED) ||
         IsDelta(delta, GIT_DELTA_CONFLICTED);
}

// A file in conflict that the older side does not have (both sides of a
// merge added it): it is new there, not changed.
bool IsConflictOnNewFile(const git_diff_delta* delta) {
  return IsDelta(delta, GIT_DELTA_CONFLICTED) &&
         ((delta->old_file.flags & GIT_DIFF_FLAG_EXISTS) == 0 ||
          git_oid_is_zero(&delta->old_file.id) == 1);
}

// Whether one side of a delta is a file: not a link nor a submodule; a
// side of unknown mode is one when the root joined with its path is a
// regular file (a link to a file is still no file).
bool IsFileSide(const git_diff_file& file, const base::AbsolutePath& root) {
  // Symbolic links (0120000) and submodules (0160000).
  if ((file.mode & 0xA000) == 0xA000) return false;
  if (file.mode != 0) return true;
  std::error_code error;
  return std::filesystem::symlink_status(
             (root / base::RelativePath(file.path)).path(), error)
             .type() == std::filesystem::file_type::regular;
}

// Whether the work tree's file at `path` holds what the blob `id` holds, as
// git would store it; an unreadable file does not.
bool WorkTreeFileHolds(git_repository* repository, const char* path,
                       const git_oid& id) {
  git_oid hashed;
  return git_repository_hashfile(&hashed, repository, path, GIT_OBJECT_BLOB,
                                 nullptr) == 0 &&
         git_oid_equal(&hashed, &id) != 0;
}

void AddStatusEntry(const git_status_entry& entry, const FileStatusSets& sets,
                    const base::AbsolutePath& root,
                    git_repository* repository) {
  const git_diff_delta* h = entry.head_to_index;
  const git_diff_delta* w = entry.index_to_workdir;
  if (IsDelta(h, GIT_DELTA_ADDED) && IsDelta(w, GIT_DELTA_DELETED)) {
    return;  // staged as new, then deleted: nothing to look at
  }
  if (IsDelta(h, GIT_DELTA_ADDED) || IsConflictOnNewFile(h)) {
    AddStatusPath(sets.added, h->new_file, true, root);
  } else if (IsDelta(w, GIT_DELTA_DELETED)) {
    AddStatusPath(sets.deleted, w->old_file, false, root);
  } else if (IsDelta(h, GIT_DELTA_DELETED) &&
             (IsDelta(w, GIT_DELTA_ADDED) || IsDelta(w, GIT_DELTA_UNTRACKED))) {
    // Removed from the index only: the file is still there, and is changed
    // when it no longer holds what the tree does. A link standing there
    // instead is no file: the tree's file is gone, and a snapshot of the
    // tree must not read through the link.
    if (!IsFileSide(w->new_file, root)) {
      AddStatusPath(sets.deleted, h->old_file, false, root);
    } else if (!WorkTreeFileHolds(repository, w->new_file.path,
                                  h->old_file.id)) {
      AddStatusPath(sets.modified, w->new_file, true, root);
    }
  } else if (IsDelta(h, GIT_DELTA_TYPECHANGE) ||
             IsDelta(w, GIT_DELTA_TYPECHANGE)) {
    // A file became a link, or a link a file: what the tree held is gone
    // and what stands there now is new, as a diff of two trees splits it.
    const git_diff_file& older = h != nullptr ? h->old_file : w->old_file;
    const git_diff_file& newer = w != nullptr ? w->new_file : h->new_file;
    if (IsFileSide(older, root) && IsFileSide(newer, root)) {
      AddStatusPath(sets.modified, newer, true, root);
    } else {
      AddStatusPath(sets.deleted, older, false, root);
      AddStatusPath(sets.added, newer, true, root);
    }
  } else if (IsDelta(w, GIT_DELTA_ADDED)) {
    AddStatusPath(sets.added, w->new_file, true, root);
  } else if (IsDelta(h, GIT_DELTA_DELETED)) {
    AddStatusPath(sets.deleted, h->old_file, false, root);
  } else if (IsChanged(h)) {
    AddStatusPath(sets.modified, h->new_file, true, root);
  } else if (IsChanged(w)) {
    AddStatusPath(sets.modified, w->new_file, true, root);
  } else if (IsDelta(h, GIT_DELTA_UNMODIFIED) &&
             IsDelta(w, GIT_DELTA_UNMODIFIED)) {
    AddStatusPath(sets.unmodified, w->old_file, true, root);
  } else if (IsDelta(w, GIT_DELTA_IGNORED)) {
    AddStatusPath(sets.ignored, w->old_file, false, root);
  } else if (IsDelta(w, GIT_DELTA_UNTRACKED)) {
    AddStatusPath(sets.untracked, w->old_file, true, root);
  }
}

// Whether the entry adds a file: one side of a possible pair.
bool AddsAFile(const git_status_entry& entry) {
  return IsDelta(entry.head_to_index, GIT_DELTA_ADDED) ||
         IsDelta(entry.index_to_workdir, GIT_DELTA_ADDED) ||
         IsDelta(entry.index_to_workdir, GIT_DELTA_UNTRACKED);
}

// Whether the entry has an older side a pair can start from: a file
// deleted (a rename) or changed (a copy's source).
bool HasAnOlderSide(const git_status_entry& entry) {
  const auto is_source = [](const git_diff_delta* delta) {
    return delta != nullptr && delta->status != GIT_DELTA_ADDED &&
           delta->status != GIT_DELTA_UNTRACKED &&
           delta->status != GIT_DELTA_IGNORED &&
           delta->status != GIT_DELTA_UNMODIFIED;
  };
  return is_source(entry.head_to_index) || is_source(entry.index_to_workdir);
}

// Below this many index entries one walk of the work tree is as quick as
// several.
constexpr size_t kParallelStatusEntries = 4096;
constexpr size_t kMaxStatusWalks = 4;

// One walk of a status split by the root's entries: their names, and what
// it found.
struct StatusPart {
  std::vector<std::string> names;
  size_t weight = 0;
  PathSet added;
  PathSet deleted;
  PathSet ignored;
  PathSet modified;
  PathSet unmodified;
  PathSet untracked;
  bool any_added = false;
  bool any_source = false;
  std::exception_ptr error;

  // The caller's choice of sets, pointing into this part.
  FileStatusSets SetsLike(const FileStatusSets& wanted) {
    FileStatusSets sets;
    sets.added = wanted.added != nullptr ? &added : nullptr;
    sets.deleted = wanted.deleted != nullptr ? &deleted : nullptr;
    sets.ignored = wanted.ignored != nullptr ? &ignored : nullptr;
    sets.modified = wanted.modified != nullptr ? &modified : nullptr;
    sets.unmodified = wanted.unmodified != nullptr ? &unmodified : nullptr;
    sets.untracked = wanted.untracked != nullptr ? &untracked : nullptr;
    sets.recurse_ignored_dirs = wanted.recurse_ignored_dirs;
    return sets;
  }
};

// The paths of the repository's index entries; empty when it cannot be
// read. The caller holds the source control's mutex.
std::vector<std::string> IndexPaths(git_repository* repository) {
  std::vector<std::string> paths;
  git_index* raw_index = nullptr;
  if (git_repository_index(&raw_index, repository) != 0) return paths;
  git::IndexPtr index(raw_index);
  const size_t count = git_index_entrycount(index.get());
  paths.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    paths.emplace_back(git_index_get_byindex(index.get(), i)->path);
  }
  return paths;
}

void MergeInto(PathSet* into, PathSet& from) {
  if (into != nullptr) into->merge(from);
}

// The root's entries in the index, the baseline tree and the work tree,
// each weighed by its index entries, split into parts of about equal
// weight; fewer than two parts when one walk will do. The caller holds the
// source control's mutex.
std::vector<StatusPart> SplitStatus(git_repository* repository,
                                    git_tree* baseline,
                                    const base::AbsolutePath& root) {
  const git::IndexPtr index = git::CurrentIndex(repository);
  if (index == nullptr) return {};
  const size_t count = git_index_entrycount(index.get());
  if (count < kParallelStatusEntries) return {};
  // Asked only of a large tree: the count reads the CPU quota's files.
  const size_t walks =
      std::min<size_t>(base::UsableProcessors(), kMaxStatusWalks);
  if (walks < 2) return {};
  absl::flat_hash_map<std::string, size_t> weights;
  for (size_t i = 0; i < count; ++i) {
    const std::string_view path = git_index_get_byindex(index.get(), i)->path;
    ++weights[std::string(path.substr(0, path.find('/')))];
  }
  if (baseline != nullptr) {
    for (size_t i = 0; i < git_tree_entrycount(baseline); ++i) {
      weights.try_emplace(
          git_tree_entry_name(git_tree_entry_byindex(baseline, i)), 1);
    }
  }
  DIR* dir = ::opendir(root.string().c_str());
  if (dir == nullptr) return {};
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == ".git") continue;
    weights.try_emplace(std::string(name), 1);
  }
  ::closedir(dir);
  if (weights.size() < 2) return {};
  std::vector<std::pair<std::string, size_t>> entries(weights.begin(),
                                                      weights.end());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::vector<StatusPart> parts(std::min(walks, entries.size()));
  for (auto& [name, weight] : entries) {
    StatusPart& lightest =
        *std::min_element(parts.begin(), parts.end(),
                          [](const StatusPart& a, const StatusPart& b) {
                            return a.weight < b.weight;
                          });
    lightest.names.push_back(std::move(name));
    lightest.weight += weight;
  }
  return parts;
}

// Gives a spare handle back however a walk ends.
class SpareHandle {
 public:
  explicit SpareHandle(GitSourceControl& source_control)
      : source_control_(source_control),
        handle_(source_control.TakeSpareHandle()) {}
  ~SpareHandle() { source_control_.ReturnSpareHandle(handle_); }
  SpareHandle(const SpareHandle&) = delete;
  SpareHandle& operator=(const SpareHandle&) = delete;
  git_repository* get() const { return handle_; }

 private:
  GitSourceControl& source_control_;
  git_repository* handle_;
};

// One part's walk, on a repository handle of its own.
void RunStatusPart(StatusPart& part, GitSourceControl& source_control,
                   const git_oid& baseline, unsigned int flags,
                   const FileStatusSets& wanted) {
  try {
    const base::AbsolutePath& root = source_control.root();
    SpareHandle repository(source_control);
    git_tree* raw_tree = nullptr;
    git::Check(git_tree_lookup(&raw_tree, repository.get(), &baseline));
    git::TreePtr tree(raw_tree);
    std::vector<char*> pointers;
    for (std::string& name : part.names) pointers.push_back(name.data());
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.baseline = tree.get();
    options.pathspec = git_strarray{pointers.data(), pointers.size()};
    options.flags = flags;
    git_status_list* raw_list = nullptr;
    git::Check(git_status_list_new(&raw_list, repository.get(), &options));
    git::StatusListPtr list(raw_list);
    const FileStatusSets sets = part.SetsLike(wanted);
    const size_t count = git_status_list_entrycount(list.get());
    for (size_t i = 0; i < count; ++i) {
      const git_status_entry& entry = *git_status_byindex(list.get(), i);
      AddStatusEntry(entry, sets, root, repository.get());
      part.any_added = part.any_added || AddsAFile(entry);
      part.any_source = part.any_source || HasAnOlderSide(entry);
    }
  } catch (...) {
    part.error = std::current_exception();
  }
}

// git's default: half alike.
constexpr int kRenameThreshold = 50;

int BufferSignature(void** out, const git_diff_file*, const char* data,
                    size_t size, void*) {
  *out = new SpanSignature(MakeSpanSignature(std::string_view(data, size)));
  return 0;
}

int FileSignature(void** out, const git_diff_file* file, const char* path,
                  void* payload) {
  try {
    const std::string content =
        base::File::Open(path, O_RDONLY, "rb").ReadAll();
    return BufferSignature(out, file, content.data(), content.size(), payload);
  } catch (const std::exception&) {
    *out = nullptr;
    return 1;  // unreadable: libgit2 then scores the pair as unlike
  }
}

void FreeSignature(void* signature, void*) {
  delete static_cast<SpanSignature*>(signature);
}

int ScoreSignatures(int* score, void* a, void* b, void*) {
  *score =
      SimilarityScore(*static_cast<const SpanSignature*>(a),
                      *static_cast<const SpanSignature*>(b), kRenameThreshold);
  return 0;
}

// Marks renames and copies in `diff` the way `git diff -M -C` does (its
// measure and threshold, copies from files the change modified) and
// records each pair whose new side is a file.
void FindRenames(git_diff* diff, bool for_untracked, RenameMap* renames,
                 const base::AbsolutePath& root) {
  git_diff_similarity_metric metric{FileSignature, BufferSignature,
                                    FreeSignature, ScoreSignatures, nullptr};
  git_diff_find_options find = GIT_DIFF_FIND_OPTIONS_INIT;
  find.flags = GIT_DIFF_FIND_RENAMES | GIT_DIFF_FIND_COPIES;
  if (for_untracked) find.flags |= GIT_DIFF_FIND_FOR_UNTRACKED;
  find.rename_threshold = kRenameThreshold;
  find.copy_threshold = kRenameThreshold;
  find.metric = &metric;
  git::Check(git_diff_find_similar(diff, &find));
  const size_t count = git_diff_num_deltas(diff);
  for (size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff, i);
    if (delta == nullptr || (delta->status != GIT_DELTA_RENAMED &&
                             delta->status != GIT_DELTA_COPIED)) {
      continue;
    }
    PathSet file;
    AddStatusPath(&file, delta->new_file, true, root);
    if (file.empty()) continue;
    renames->insert_or_assign(base::RelativePath(delta->new_file.path),
                              base::RelativePath(delta->old_file.path));
  }
}

}  // namespace

Pathspec BuildPathspec(const std::vector<base::RelativePath>& directories,
                       const std::vector<base::RelativePath>& files) {
  Pathspec pathspec;
  for (const base::RelativePath& directory : directories) {
    if (directory.string().empty() || directory.string() == ".") {
      return pathspec;  // the whole tree
    }
  }
  pathspec.strings.reserve(files.size() + directories.size());
  for (const base::RelativePath& file : files) {
    pathspec.strings.push_back(file.string());
  }
  for (const base::RelativePath& directory : directories) {
    pathspec.strings.push_back(directory.string());
  }
  pathspec.pointers.reserve(pathspec.strings.size());
  for (std::string& text : pathspec.strings) {
    pathspec.pointers.push_back(text.data());
  }
  return pathspec;
}

void AddStatusPath(PathSet* set, const git_diff_file& file, bool check_file,
                   const base::AbsolutePath& root) {
  if (set == nullptr) {
    return;
  }
  if (check_file && !IsFileSide(file, root)) return;
  set->insert(base::RelativePath(file.path));
}

std::string GitTree::GetFileContents(const std::string& path) {
  std::lock_guard lock(source_control_->mutex());
  git_object* raw_object = nullptr;
  git::Check(git_object_lookup_bypath(
      &raw_object, reinterpret_cast<git_object*>(tree_.get()), path.c_str(),
      GIT_OBJECT_BLOB));
  git::ObjectPtr object(raw_object);
  git_blob* raw_blob = nullptr;
  git::Check(git_blob_lookup(&raw_blob, source_control_->repository(),
                             git_object_id(object.get())));
  git::BlobPtr blob(raw_blob);
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                     static_cast<size_t>(git_blob_rawsize(blob.get())));
}

bool GitTree::IsExecutable(const std::string& path) {
  std::lock_guard lock(source_control_->mutex());
  git_tree_entry* entry = nullptr;
  git::Check(git_tree_entry_bypath(&entry, tree_.get(), path.c_str()));
  const bool executable =
      git_tree_entry_filemode(entry) == GIT_FILEMODE_BLOB_EXECUTABLE;
  git_tree_entry_free(entry);
  return executable;
}

Tree::EntryKind GitTree::GetEntryKind(const std::string& path) {
  std::lock_guard lock(source_control_->mutex());
  git_tree_entry* entry = nullptr;
  if (git_tree_entry_bypath(&entry, tree_.get(), path.c_str()) != 0) {
    return EntryKind::kNone;
  }
  const git_filemode_t mode = git_tree_entry_filemode(entry);
  git_tree_entry_free(entry);
  switch (mode) {
    case GIT_FILEMODE_BLOB:
    case GIT_FILEMODE_BLOB_EXECUTABLE:
      return EntryKind::kFile;
    case GIT_FILEMODE_LINK:
      return EntryKind::kLink;
    default:
      return EntryKind::kOther;
  }
}

void GitTree::GetStatusFiles(const std::vector<base::RelativePath>& directories,
                             const std::vector<base::RelativePath>& files,
                             FileStatusSets sets) {
  if (directories.empty() && files.empty()) {
    return;
  }
  const std::shared_ptr<const StatusOutcome> kept =
      KeptStatus(directories, files, sets);
  if (kept == nullptr) return;
  const std::pair<PathSet*, const PathSet*> pairs[] = {
      {sets.added, &kept->added},
      {sets.deleted, &kept->deleted},
      {sets.modified, &kept->modified},
      {sets.unmodified, &kept->unmodified},
      {sets.untracked, &kept->untracked}};
  for (const auto& [into, from] : pairs) {
    if (into != nullptr) into->insert(from->begin(), from->end());
  }
  if (sets.renamed_from != nullptr) {
    sets.renamed_from->insert(kept->renamed_from.begin(),
                              kept->renamed_from.end());
  }
}

Tree::StatusFiles GitTree::ListStatusFiles() {
  PathSet present;
  PathSet deleted;
  const FileStatusSets sets = PresentAndDeletedSets(present, deleted);
  const std::shared_ptr<const StatusOutcome> kept =
      KeptStatus({base::RelativePath()}, {}, sets);
  if (kept == nullptr) return SortedStatusFiles(present, deleted);
  // Read straight from the kept status: no set of its copies on the way.
  StatusFiles lists;
  lists.present.reserve(kept->added.size() + kept->modified.size() +
                        kept->unmodified.size() + kept->untracked.size());
  for (const PathSet* set :
       {&kept->added, &kept->modified, &kept->unmodified, &kept->untracked}) {
    lists.present.insert(lists.present.end(), set->begin(), set->end());
  }
  lists.deleted.assign(kept->deleted.begin(), kept->deleted.end());
  SortStatusFiles(lists);
  return lists;
}

std::shared_ptr<const StatusOutcome> GitTree::KeptStatus(
    const std::vector<base::RelativePath>& directories,
    const std::vector<base::RelativePath>& files, const FileStatusSets& sets) {
  Pathspec pathspec = BuildPathspec(directories, files);
  std::shared_ptr<WorkTreeWatch> watch;
  // Ignored files lie in directories no watcher looks at. The kept statuses
  // are the repository's own index's.
  if (pathspec.strings.empty() && sets.ignored == nullptr &&
      index_repository_ == nullptr) {
    std::lock_guard lock(source_control_->mutex());
    watch = source_control_->work_tree_watch();
  }
  if (watch != nullptr) watch->AwaitFirstScan();
  std::lock_guard lock(source_control_->mutex());
  const std::optional<uint64_t> before =
      watch != nullptr ? watch->ChangeCount() : std::nullopt;
  if (!before) {
    WalkStatus(pathspec, sets);
    return nullptr;
  }
  const git_oid& id = *git_tree_id(tree_.get());
  StatusKey key{.tree = git_oid_tostr_s(&id),
                .unmodified = sets.unmodified != nullptr,
                .untracked = sets.untracked != nullptr,
                .renames = sets.renamed_from != nullptr};
  StatusMemo& memo = source_control_->status_memo();
  git_repository* repository = source_control_->repository();
  const IndexCheck index{
      .path = std::string(git_repository_path(repository)) + "index",
      .digest = [repository] { return IndexDigest(repository); }};
  StatusMemo::Lookup found = memo.Find(key, *before, index);
  std::shared_ptr<const StatusOutcome> kept = std::move(found.current);
  if (kept == nullptr) {
    // Stamped before the walk, so a change during it shows next time.
    std::vector<FileStamp> stamps = StampFiles(StatusInputFiles(repository));
    std::string index_digest = IndexDigest(repository);
    const auto own_sets = [&key](StatusOutcome& outcome) {
      FileStatusSets own;
      own.added = &outcome.added;
      own.deleted = &outcome.deleted;
      own.modified = &outcome.modified;
      own.unmodified = key.unmodified ? &outcome.unmodified : nullptr;
      own.untracked = key.untracked ? &outcome.untracked : nullptr;
      return own;
    };
    std::shared_ptr<StatusOutcome> outcome;
    // The watcher knows which files changed since the kept status: only
    // those are looked at again.
    if (found.earlier != nullptr) {
      if (std::optional<std::vector<std::string>> files =
              watch->ChangedFiles(found.earlier_count, *before)) {
        // Replaced by what follows: once the memo lets go of it, the
        // earlier status is updated where it is rather than copied.
        memo.Forget(key);
        outcome =
            UpdatedStatus(std::move(found.earlier), key, *files,
                          source_control_->root().string(),
                          [&](const std::vector<base::RelativePath>& paths,
                              StatusOutcome& now) {
                            Pathspec some = BuildPathspec({}, paths);
                            WalkStatus(some, own_sets(now));
                          });
      }
    }
    bool keep = false;
    if (outcome != nullptr) {
      keep = watch->ChangeCount() == before;
    } else {
      outcome = std::make_shared<StatusOutcome>();
      FileStatusSets own = own_sets(*outcome);
      own.renamed_from = key.renames ? &outcome->renamed_from : nullptr;
      WalkStatus(pathspec, own);
      keep = watch->ChangeCount() == before &&
             WatchesEveryDirectory(*watch, *outcome, IndexPaths(repository));
    }
    if (keep) {
      memo.Keep(key, *before, std::move(stamps), outcome,
                std::move(index_digest));
    }
    kept = std::move(outcome);
  }
  // Never changed once made: read after the lock is given back.
  return kept;
}

git_repository* GitTree::status_repository() const {
  return index_repository_ != nullptr ? index_repository_.get()
                                      : source_control_->repository();
}

void GitTree::WalkStatus(Pathspec& pathspec, const FileStatusSets& sets) {
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.baseline = tree_.get();
  options.pathspec = pathspec.array();
  // File names are literal paths, never patterns.
  options.flags =
      GIT_STATUS_OPT_EXCLUDE_SUBMODULES | GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
  if (sets.ignored != nullptr) {
    options.flags |= GIT_STATUS_OPT_INCLUDE_IGNORED;
  }
  if (sets.recurse_ignored_dirs) {
    options.flags |= GIT_STATUS_OPT_RECURSE_IGNORED_DIRS;
  }
  if (sets.unmodified != nullptr) {
    options.flags |= GIT_STATUS_OPT_INCLUDE_UNMODIFIED;
  }
  if (sets.untracked != nullptr) {
    options.flags |= GIT_STATUS_OPT_INCLUDE_UNTRACKED |
                     GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  }
  const base::AbsolutePath& root = source_control_->root();
  bool any_added = false;
  // A pair needs an older side too. New files alone, such as the working
  // area's own untracked links, pair with nothing and cost no second walk.
  bool any_source = false;
  // The whole work tree of a large repository: its top entries are walked
  // side by side, each part on a handle of its own, since a walk is a stat
  // of every file, one after another.
  std::vector<StatusPart> parts;
  // The parts walk on spare handles, which read the repository's index.
  if (pathspec.strings.empty() && index_repository_ == nullptr) {
    parts = SplitStatus(source_control_->repository(), tree_.get(), root);
  }
  if (!parts.empty()) {
    const git_oid baseline = *git_tree_id(tree_.get());
    base::ParallelFor(parts.size(), parts.size(), [&](size_t i) {
      RunStatusPart(parts[i], *source_control_, baseline, options.flags, sets);
    });
    for (StatusPart& part : parts) {
      if (part.error) std::rethrow_exception(part.error);
    }
    for (StatusPart& part : parts) {
      MergeInto(sets.added, part.added);
      MergeInto(sets.deleted, part.deleted);
      MergeInto(sets.ignored, part.ignored);
      MergeInto(sets.modified, part.modified);
      MergeInto(sets.unmodified, part.unmodified);
      MergeInto(sets.untracked, part.untracked);
      any_added = any_added || part.any_added;
      any_source = any_source || part.any_source;
    }
  } else {
    git_status_list* raw_list = nullptr;
    git::Check(git_status_list_new(&raw_list, status_repository(), &options));
    git::StatusListPtr list(raw_list);
    const size_t count = git_status_list_entrycount(list.get());
    for (size_t i = 0; i < count; ++i) {
      const git_status_entry& entry = *git_status_byindex(list.get(), i);
      AddStatusEntry(entry, sets, root, status_repository());
      any_added = any_added || AddsAFile(entry);
      any_source = any_source || HasAnOlderSide(entry);
    }
  }
  if (sets.renamed_from == nullptr || !any_added || !any_source) return;
  // Status finds no copies, and renames only within the index or the work
  // tree: one diff from this tree to the work tree finds both.
  git_diff_options diff_options = GIT_DIFF_OPTIONS_INIT;
  diff_options.pathspec = pathspec.array();
  diff_options.flags =
      GIT_DIFF_IGNORE_SUBMODULES | GIT_DIFF_DISABLE_PATHSPEC_MATCH |
      GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS;
  git_diff* raw_diff = nullptr;
  git::Check(git_diff_tree_to_workdir_with_index(&raw_diff, status_repository(),
                                                 tree_.get(), &diff_options));
  git::DiffPtr diff(raw_diff);
  FindRenames(diff.get(), true, sets.renamed_from, root);
}

void GitTree::GetFiles(const std::vector<base::RelativePath>& directories,
                       const std::vector<base::RelativePath>& files,
                       Tree& other, FileStatusSets sets) {
  if (directories.empty() && files.empty()) {
    return;
  }
  std::lock_guard lock(source_control_->mutex());
  GitTree& other_tree = dynamic_cast<GitTree&>(other);
  Pathspec pathspec = BuildPathspec(directories, files);
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.context_lines = 3;
  options.pathspec = pathspec.array();
  options.flags = GIT_DIFF_IGNORE_SUBMODULES | GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  if (sets.ignored != nullptr) {
    options.flags |= GIT_DIFF_INCLUDE_IGNORED;
  }
  if (sets.recurse_ignored_dirs) {
    options.flags |= GIT_DIFF_RECURSE_IGNORED_DIRS;
  }
  if (sets.unmodified != nullptr) {
    options.flags |= GIT_DIFF_INCLUDE_UNMODIFIED;
  }
  if (sets.untracked != nullptr) {
    options.flags |=
        GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS;
  }
  git_diff* raw_diff = nullptr;
  git::Check(git_diff_tree_to_tree(&raw_diff, source_control_->repository(),
                                   tree_.get(), other_tree.tree_.get(),
                                   &options));
  git::DiffPtr diff(raw_diff);
  const base::AbsolutePath& root = source_control_->root();
  if (sets.renamed_from != nullptr) {
    FindRenames(diff.get(), false, sets.renamed_from, root);
  }
  const size_t count = git_diff_num_deltas(diff.get());
  for (size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    if (delta == nullptr) {
      SOURCE_CONTROL_LOG(info, "Error getting diff delta at index {}", i);
      continue;
    }
    switch (delta->status) {
      case GIT_DELTA_UNMODIFIED:
        AddStatusPath(sets.unmodified, delta->old_file, true, root);
        break;
      case GIT_DELTA_ADDED:
        AddStatusPath(sets.added, delta->new_file, true, root);
        break;
      case GIT_DELTA_DELETED:
        AddStatusPath(sets.deleted, delta->new_file, false, root);
        break;
      case GIT_DELTA_RENAMED:
        // Only after FindRenames(): both sides, as without it.
        AddStatusPath(sets.deleted, delta->old_file, false, root);
        AddStatusPath(sets.added, delta->new_file, true, root);
        break;
      case GIT_DELTA_COPIED:
        AddStatusPath(sets.added, delta->new_file, true, root);
        break;
      case GIT_DELTA_MODIFIED:
      case GIT_DELTA_CONFLICTED:
        AddStatusPath(IsConflictOnNewFile(delta) ? sets.added : sets.modified,
                      delta->new_file, true, root);
        break;
      case GIT_DELTA_IGNORED:
        AddStatusPath(sets.ignored, delta->old_file, false, root);
        break;
      case GIT_DELTA_UNTRACKED:
        AddStatusPath(sets.untracked, delta->old_file, true, root);
        break;
      default:
        break;
    }
  }
}

GitCommit::GitCommit(GitSourceControl* source_control, const git_oid& id) {
  git_commit* raw_commit = nullptr;
  git::Check(git_commit_lookup(&raw_commit, source_control->repository(), &id));
  commit_.reset(raw_commit);
  git_tree* tree = nullptr;
  git::Check(git_commit_tree(&tree, commit_.get()));
  tree_ = std::make_shared<GitTree>(source_control, tree);
}

std::string GitCommit::GetSha() {
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof(text), git_commit_id(commit_.get()));
  return text;
}

std::pair<std::string, std::string> GitCommit::GetAuthor() {
  const git_signature* author = git_commit_author(commit_.get());
  return {author->name != nullptr ? author->name : "",
          author->email != nullptr ? author->email : ""};
}

void GitIndex::StageFile(const std::string& entry_path,
                         const std::string& source_path) {
  std::lock_guard lock(source_control_->mutex());
  git_index_entry entry{};
  // A file in conflict stays so: staging the fix would mark the conflict
  // resolved. The fix is in the work tree, whose version was linted.
  for (int stage = 1; stage <= 3; ++stage) {
    if (git_index_get_bypath(index_.get(), entry_path.c_str(), stage) !=
        nullptr) {
      return;
    }
  }
  if (const git_index_entry* existing =
          git_index_get_bypath(index_.get(), entry_path.c_str(), 0)) {
    entry = *existing;
  } else {
    // A new entry takes its mode from the working-tree file, as adding it
    // from the working tree would.
    const std::string full = (source_control_->root() / entry_path).string();
    struct stat info;
    if (lstat(full.c_str(), &info) != 0) {
      throw git::Exception(fmt::format("could not find '{}' to stat: {}", full,
                                       std::generic_category().message(errno)),
                           GIT_ERROR_OS);
    }
    entry.mode = S_ISLNK(info.st_mode) ? GIT_FILEMODE_LINK
                 : S_ISREG(info.st_mode)
                     ? ((info.st_mode & S_IXUSR) ? GIT_FILEMODE_BLOB_EXECUTABLE
                                                 : GIT_FILEMODE_BLOB)
                     : 0;
  }
  // Read before touching the index, so a failure leaves it unchanged.
  base::File source = base::File::Open(source_path, O_RDONLY, "rb");
  std::string contents;
  source.AppendRemaining(contents);

  if (entry.mode != GIT_FILEMODE_BLOB &&
      entry.mode != GIT_FILEMODE_BLOB_EXECUTABLE &&
      entry.mode != GIT_FILEMODE_LINK) {
    throw git::Exception("invalid filemode", GIT_ERROR_INDEX);
  }
  if (contents.size() >= UINT32_MAX) {
    throw git::Exception("buffer is too large", GIT_ERROR_INDEX);
  }
  git_oid id;
  git::Check(git_blob_create_from_buffer(&id, source_control_->repository(),
                                         contents.data(), contents.size()));
  entry.id = id;
  entry.file_size = static_cast<uint32_t>(contents.size());
  entry.path = entry_path.c_str();
  // Stat data of the working-tree file no longer describes this content;
  // without it git compares the content instead of trusting the times.
  entry.ctime = {};
  entry.mtime = {};
  entry.dev = entry.ino = entry.uid = entry.gid = 0;
  git::Check(git_index_add(index_.get(), &entry));
}

void GitIndex::CheckNotLocked() {
  std::lock_guard lock(source_control_->mutex());
  const char* path = git_index_path(index_.get());
  if (path == nullptr) return;
  const std::string lock_file = std::string(path) + ".lock";
  struct stat info;
  if (lstat(lock_file.c_str(), &info) != 0) return;
  throw base::SituationException(fmt::format(
      "The git index is locked: {} exists. Another git command may be "
      "running; if none is, a git that crashed left the file behind: remove "
      "it and run the command again. Nothing was changed.",
      lock_file));
}

void GitIndex::Write() {
  std::lock_guard lock(source_control_->mutex());
  git::Check(git_index_write(index_.get()));
}

}  // namespace torvy::cli::source_control
