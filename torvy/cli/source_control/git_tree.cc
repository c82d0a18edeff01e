#include "torvy/cli/source_control/git_tree.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdint>
#include <system_error>
#include <typeinfo>

#include "torvy/base/files/file.h"
#include "torvy/cli/source_control/log.h"
#include "torvy/cli/source_control/similarity.h"

namespace torvy::cli::source_control {
namespace {

bool IsDelta(const git_diff_delta* delta, git_delta_t status) {
  return delta != nullptr && delta->status == status;
}

bool IsChanged(const git_diff_delta* delta) {
  return IsDelta(delta, GIT_DELTA_MODIFIED) ||
         IsDelta(delta, GIT_DELTA_CONFLICTED);
}

// Sorts one status entry into the requested sets.
void AddStatusEntry(const git_status_entry& entry, const FileStatusSets& sets,
                    const base::AbsolutePath& root) {
  const git_diff_delta* h = entry.head_to_index;
  const git_diff_delta* w = entry.index_to_workdir;
  if (IsDelta(h, GIT_DELTA_ADDED) && IsDelta(w, GIT_DELTA_DELETED)) {
    return;  // staged as new, then deleted: nothing to look at
  }
  if (IsDelta(h, GIT_DELTA_ADDED)) {
    AddStatusPath(sets.added, h->new_file, true, root);
  } else if (IsDelta(w, GIT_DELTA_DELETED)) {
    AddStatusPath(sets.deleted, w->old_file, false, root);
  } else if (IsDelta(h, GIT_DELTA_DELETED) &&
             (IsDelta(w, GIT_DELTA_ADDED) || IsDelta(w, GIT_DELTA_UNTRACKED))) {
    return;  // removed from the index only: the file is still there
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
  *score = SimilarityScore(*static_cast<const SpanSignature*>(a),
                           *static_cast<const SpanSignature*>(b),
                           kRenameThreshold);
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
  base::RelativePath path(file.path);
  if (check_file) {
    // Symbolic links (0120000) and submodules (0160000) are not files.
    if ((file.mode & 0xA000) == 0xA000) {
      return;
    }
    if (file.mode == 0) {
      // Not following links: a link to a file is still no file.
      std::error_code error;
      if (std::filesystem::symlink_status((root / path).path(), error).type() !=
          std::filesystem::file_type::regular) {
        return;
      }
    }
  }
  set->insert(std::move(path));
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

void GitTree::GetStatusFiles(const std::vector<base::RelativePath>& directories,
                             const std::vector<base::RelativePath>& files,
                             FileStatusSets sets) {
  if (directories.empty() && files.empty()) {
    return;
  }
  std::lock_guard lock(source_control_->mutex());
  Pathspec pathspec = BuildPathspec(directories, files);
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
  git_status_list* raw_list = nullptr;
  git::Check(
      git_status_list_new(&raw_list, source_control_->repository(), &options));
  git::StatusListPtr list(raw_list);
  const size_t count = git_status_list_entrycount(list.get());
  const base::AbsolutePath& root = source_control_->root();
  bool any_added = false;
  // A pair needs an older side too: a file deleted (a rename) or changed
  // (a copy's source). New files alone, such as the working area's own
  // untracked links, pair with nothing and cost no second walk.
  bool any_source = false;
  const auto is_source = [](const git_diff_delta* delta) {
    return delta != nullptr && delta->status != GIT_DELTA_ADDED &&
           delta->status != GIT_DELTA_UNTRACKED &&
           delta->status != GIT_DELTA_IGNORED &&
           delta->status != GIT_DELTA_UNMODIFIED;
  };
  for (size_t i = 0; i < count; ++i) {
    const git_status_entry& entry = *git_status_byindex(list.get(), i);
    AddStatusEntry(entry, sets, root);
    any_added = any_added ||
                IsDelta(entry.head_to_index, GIT_DELTA_ADDED) ||
                IsDelta(entry.index_to_workdir, GIT_DELTA_ADDED) ||
                IsDelta(entry.index_to_workdir, GIT_DELTA_UNTRACKED);
    any_source = any_source || is_source(entry.head_to_index) ||
                 is_source(entry.index_to_workdir);
  }
  if (sets.renamed_from == nullptr || !any_added || !any_source) return;
  // Status finds no copies, and renames only within the index or the work
  // tree: one diff from this tree to the work tree finds both.
  git_diff_options diff_options = GIT_DIFF_OPTIONS_INIT;
  diff_options.pathspec = pathspec.array();
  diff_options.flags = GIT_DIFF_IGNORE_SUBMODULES |
                       GIT_DIFF_DISABLE_PATHSPEC_MATCH |
                       GIT_DIFF_INCLUDE_UNTRACKED |
                       GIT_DIFF_RECURSE_UNTRACKED_DIRS;
  git_diff* raw_diff = nullptr;
  git::Check(git_diff_tree_to_workdir_with_index(
      &raw_diff, source_control_->repository(), tree_.get(), &diff_options));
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
        AddStatusPath(sets.modified, delta->new_file, true, root);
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

void GitIndex::Write() {
  std::lock_guard lock(source_control_->mutex());
  git::Check(git_index_write(index_.get()));
}

}  // namespace torvy::cli::source_control
