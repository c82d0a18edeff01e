#include "torvy/cli/source_control/git_source_control.h"

#include <absl/container/flat_hash_set.h>
#include <git2.h>
#include <git2/sys/repository.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/cli/source_control/git_client.h"
#include "torvy/cli/source_control/git_tree.h"
#include "torvy/cli/source_control/log.h"

namespace torvy::cli::source_control {
namespace {

std::string ToHex(const git_oid& id) {
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof(text), &id);
  return text;
}

git::ReferencePtr ReadHead(git_repository* repository) {
  git_reference* head = nullptr;
  git::Check(git_repository_head(&head, repository));
  return git::ReferencePtr(head);
}

// Whether the file mentions the attribute "filter". A missing or unreadable
// file sets nothing; one that is no regular file or too large to read (a
// committed link to a device, say) may set anything.
bool AttributeFileMentionsFilter(const std::string& path) {
  try {
    return base::ReadRegularFile(path).find("filter") != std::string::npos;
  } catch (const base::ErrnoException&) {
    return false;
  } catch (const base::UserException&) {
    return true;
  }
}

// The directories of a libgit2 search path (joined by ':').
std::vector<std::string> SearchPathOf(int level) {
  git_buf buffer = GIT_BUF_INIT;
  std::vector<std::string> out;
  if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &buffer) == 0 &&
      buffer.ptr != nullptr) {
    const std::string joined(buffer.ptr, buffer.size);
    for (size_t begin = 0; begin <= joined.size();) {
      size_t end = joined.find(GIT_PATH_LIST_SEPARATOR, begin);
      if (end == std::string::npos) end = joined.size();
      if (end > begin) out.push_back(joined.substr(begin, end - begin));
      begin = end + 1;
    }
  }
  git_buf_dispose(&buffer);
  return out;
}

// The commit `revision` names (a tag is peeled); throws git::Exception.
git_oid ResolveCommit(git_repository* repository, const std::string& revision) {
  git_object* raw_object = nullptr;
  git::Check(git_revparse_single(&raw_object, repository, revision.c_str()));
  git::ObjectPtr object(raw_object);
  git_object* raw_commit = nullptr;
  git::Check(git_object_peel(&raw_commit, object.get(), GIT_OBJECT_COMMIT));
  git::ObjectPtr commit(raw_commit);
  return *git_object_id(commit.get());
}

// The local branch `revision` names, following symbolic references ("HEAD"
// names the branch checked out); null when it names none.
git::ReferencePtr LocalBranchNamed(git_repository* repository,
                                   const std::string& revision) {
  git_reference* raw_named = nullptr;
  if (git_reference_dwim(&raw_named, repository, revision.c_str()) != 0) {
    return nullptr;
  }
  git::ReferencePtr named(raw_named);
  git_reference* raw_resolved = nullptr;
  if (git_reference_resolve(&raw_resolved, named.get()) != 0) return nullptr;
  git::ReferencePtr resolved(raw_resolved);
  if (git_reference_is_branch(resolved.get()) == 0) return nullptr;
  return resolved;
}

// The tree of `index` with each path in conflict taken as the work tree has
// it: the one version of such a file there is, the one its author resolves.
// A conflicted path gone from the work tree, or no file there, is left out.
git_oid TreeWithWorkTreeConflicts(git_repository* repository,
                                  git_index* index) {
  git_index* raw = nullptr;
  git::Check(git_index_new(&raw));
  git::IndexPtr merged(raw);
  const char* workdir = git_repository_workdir(repository);
  const size_t count = git_index_entrycount(index);
  std::string last_conflict;
  for (size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if (git_index_entry_stage(entry) == 0) {
      git::Check(git_index_add(merged.get(), entry));
      continue;
    }
    // The stages of one path are next to each other.
    if (last_conflict == entry->path) continue;
    last_conflict = entry->path;
    if (workdir == nullptr) continue;
    struct stat info;
    const std::string full = std::string(workdir) + entry->path;
    if (lstat(full.c_str(), &info) != 0) continue;
    git_index_entry resolved{};
    if (S_ISLNK(info.st_mode)) {
      resolved.mode = GIT_FILEMODE_LINK;
    } else if (S_ISREG(info.st_mode)) {
      resolved.mode = (info.st_mode & S_IXUSR) ? GIT_FILEMODE_BLOB_EXECUTABLE
                                               : GIT_FILEMODE_BLOB;
    } else {
      continue;
    }
    git::Check(
        git_blob_create_from_workdir(&resolved.id, repository, entry->path));
    resolved.path = entry->path;
    git::Check(git_index_add(merged.get(), &resolved));
  }
  git_oid tree_id;
  git::Check(git_index_write_tree_to(&tree_id, merged.get(), repository));
  return tree_id;
}

// The commits a shallow clone has without their parents (.git/shallow).
absl::flat_hash_set<std::string> ShallowCommits(git_repository* repository) {
  absl::flat_hash_set<std::string> commits;
  std::string text;
  try {
    text = base::ReadRegularFile(std::string(git_repository_path(repository)) +
                                 "shallow");
  } catch (const std::exception&) {
    return commits;
  }
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    if (end > begin) commits.insert(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return commits;
}

// The parents of `id` as a shallow clone has them: none for a commit at its
// edge. False when the commit cannot be read.
bool ShallowParents(git_repository* repository,
                    const absl::flat_hash_set<std::string>& shallow,
                    const git_oid& id, std::vector<git_oid>& parents) {
  parents.clear();
  if (shallow.contains(ToHex(id))) return true;
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repository, &id) != 0) return false;
  git::CommitPtr commit(raw);
  const unsigned count = git_commit_parentcount(commit.get());
  for (unsigned i = 0; i < count; ++i) {
    parents.push_back(*git_commit_parent_id(commit.get(), i));
  }
  return true;
}

// Every commit reachable from `start` in a shallow clone, `start` included.
std::optional<absl::flat_hash_set<std::string>> ShallowAncestors(
    git_repository* repository, const absl::flat_hash_set<std::string>& shallow,
    const git_oid& start) {
  absl::flat_hash_set<std::string> seen{ToHex(start)};
  std::vector<git_oid> pending{start};
  std::vector<git_oid> parents;
  while (!pending.empty()) {
    const git_oid id = pending.back();
    pending.pop_back();
    if (!ShallowParents(repository, shallow, id, parents)) return std::nullopt;
    for (const git_oid& parent : parents) {
      if (seen.insert(ToHex(parent)).second) pending.push_back(parent);
    }
  }
  return seen;
}

// git_merge_base(), also in a shallow clone, where libgit2 fails on the
// parents the clone lacks while git stops at them: the best common ancestor
// of the history the clone has.
int MergeBase(git_oid* out, git_repository* repository, const git_oid& one,
              const git_oid& two) {
  const int result = git_merge_base(out, repository, &one, &two);
  if (result == 0 || git_repository_is_shallow(repository) != 1) {
    return result;
  }
  const absl::flat_hash_set<std::string> shallow = ShallowCommits(repository);
  const std::optional<absl::flat_hash_set<std::string>> of_one =
      ShallowAncestors(repository, shallow, one);
  if (!of_one) return result;
  // The common ancestors nearest to `two`: the walk stops at each.
  std::vector<git_oid> common;
  absl::flat_hash_set<std::string> seen{ToHex(two)};
  std::vector<git_oid> pending{two};
  std::vector<git_oid> parents;
  while (!pending.empty()) {
    const git_oid id = pending.back();
    pending.pop_back();
    if (of_one->contains(ToHex(id))) {
      common.push_back(id);
      continue;
    }
    if (!ShallowParents(repository, shallow, id, parents)) return result;
    for (const git_oid& parent : parents) {
      if (seen.insert(ToHex(parent)).second) pending.push_back(parent);
    }
  }
  // The best of them is no ancestor of another one.
  for (const git_oid& candidate : common) {
    bool below_another = false;
    for (const git_oid& other : common) {
      if (git_oid_equal(&other, &candidate)) continue;
      const std::optional<absl::flat_hash_set<std::string>> above =
          ShallowAncestors(repository, shallow, other);
      if (above && above->contains(ToHex(candidate))) {
        below_another = true;
        break;
      }
    }
    if (!below_another) {
      *out = candidate;
      git_error_clear();
      return 0;
    }
  }
  return result;
}

}  // namespace

GitSourceControl::GitSourceControl(const std::string& root)
    : SourceControl(base::AbsolutePath(root)) {
  git::EnsureLibgit2Initialized();
  git::CheckOpen(
      git_repository_open_ext(&repository_, root.c_str(),
                              GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr),
      root);
}

GitSourceControl::~GitSourceControl() {
  for (git_repository* handle : spare_) git_repository_free(handle);
  git_repository_free(repository_);
}

git_repository* GitSourceControl::TakeSpareHandle() {
  {
    std::lock_guard lock(spare_mutex_);
    if (!spare_.empty()) {
      git_repository* handle = spare_.back();
      spare_.pop_back();
      return handle;
    }
  }
  git_repository* handle = nullptr;
  git::CheckOpen(
      git_repository_open_ext(&handle, root().string().c_str(),
                              GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr),
      root().path());
  return handle;
}

void GitSourceControl::ReturnSpareHandle(git_repository* handle) {
  std::lock_guard lock(spare_mutex_);
  try {
    spare_.push_back(handle);
  } catch (...) {
    git_repository_free(handle);
  }
}

std::unique_ptr<Index> GitSourceControl::GetIndex(
    const std::optional<std::string>& index_path) {
  std::lock_guard lock(mutex_);
  git_index* raw_index = nullptr;
  git::RepositoryPtr index_repository;
  if (index_path && !index_path->empty()) {
    // A standalone index: the repository handle keeps its own. A handle of
    // its own reads this one, so the work tree is compared with it.
    git::Check(git_index_open(&raw_index, index_path->c_str()));
    git::IndexPtr owned(raw_index);
    git_repository* handle = nullptr;
    git::Check(git_repository_open_ext(&handle, root().string().c_str(),
                                       GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr));
    index_repository.reset(handle);
    git::Check(git_repository_set_index(handle, owned.get()));
    raw_index = owned.release();
  } else {
    git::Check(git_repository_index(&raw_index, repository_));
  }
  git::IndexPtr index(raw_index);
  git::Check(git_index_read(index.get(), /*force=*/0));
  git_oid tree_id;
  if (git_index_has_conflicts(index.get())) {
    SOURCE_CONTROL_LOG(info,
                       "The index has conflicts; taking their files "
                       "from the work tree");
    tree_id = TreeWithWorkTreeConflicts(repository_, index.get());
  } else {
    git::Check(git_index_write_tree_to(&tree_id, index.get(), repository_));
  }
  git_tree* tree = nullptr;
  git::Check(git_tree_lookup(&tree, repository_, &tree_id));
  auto git_tree =
      std::make_shared<GitTree>(this, tree, std::move(index_repository));
  return std::make_unique<GitIndex>(index.release(), this, std::move(git_tree));
}

std::unique_ptr<Commit> GitSourceControl::GetHeadCommit() {
  std::lock_guard lock(mutex_);
  git::ReferencePtr head = ReadHead(repository_);
  return std::make_unique<GitCommit>(this, *git_reference_target(head.get()));
}

std::unique_ptr<Commit> GitSourceControl::GetTree(const std::string& revision) {
  std::lock_guard lock(mutex_);
  return std::make_unique<GitCommit>(this,
                                     ResolveCommit(repository_, revision));
}

std::unique_ptr<Commit> GitSourceControl::GetDivergentCommit() {
  return GetDivergentCommitOf("HEAD");
}

std::unique_ptr<Commit> GitSourceControl::GetDivergentCommitOf(
    const std::string& revision) {
  std::lock_guard lock(mutex_);
  git::ReferencePtr branch(GetTorvyBranchReference(*this, repo_config_));
  const git_oid branch_id = *git_reference_target(branch.get());
  const git_oid commit_id = ResolveCommit(repository_, revision);
  try {
    SOURCE_CONTROL_LOG(info, "Computing merge base between {} and {}",
                       ToHex(commit_id), ToHex(branch_id));
    git_oid base_id;
    git::Check(MergeBase(&base_id, repository_, commit_id, branch_id));
    SOURCE_CONTROL_LOG(info, "Resolved divergent commit as {}", ToHex(base_id));
    return std::make_unique<GitCommit>(this, base_id);
  } catch (const git::Exception& e) {
    SOURCE_CONTROL_LOG(info, "failed to compute merge base - {}", e.what());
    throw base::UserException(
        "Failed to compute a merge base for this branch - this could be due "
        "to a shallow checkout, or if this is an orphaned branch.");
  }
}

std::unique_ptr<Commit> GitSourceControl::GetUpstreamMergeBase() {
  return GetUpstreamMergeBaseOf("HEAD");
}

std::unique_ptr<Commit> GitSourceControl::GetUpstreamMergeBaseOf(
    const std::string& revision) {
  std::lock_guard lock(mutex_);
  if (!repo_config_.use_branch_upstream) {
    return nullptr;
  }
  git::ReferencePtr branch = LocalBranchNamed(repository_, revision);
  if (branch == nullptr) return nullptr;  // a commit id, a tag, a detached HEAD
  git_reference* raw_upstream = nullptr;
  if (git_branch_upstream(&raw_upstream, branch.get()) != 0) {
    return nullptr;  // no upstream configured
  }
  git::ReferencePtr upstream(raw_upstream);
  const git_oid* branch_id = git_reference_target(branch.get());
  const git_oid* upstream_id = git_reference_target(upstream.get());
  git_oid base_id;
  if (branch_id == nullptr || upstream_id == nullptr ||
      MergeBase(&base_id, repository_, *branch_id, *upstream_id) != 0) {
    return nullptr;
  }
  return std::make_unique<GitCommit>(this, base_id);
}

std::unique_ptr<Commit> GitSourceControl::TryGetDivergentCommit() {
  try {
    return GetDivergentCommit();
  } catch (const base::UserException& e) {
    SOURCE_CONTROL_LOG(
        warn, "Failed to resolve divergent commit due to user error: {}",
        e.what());
    return nullptr;
  }
}

bool GitSourceControl::IsIgnored(const base::RelativePath& path,
                                 bool /*is_directory*/) {
  return IsIgnored(path);
}

bool GitSourceControl::IsIgnored(const base::RelativePath& path) {
  if (path.string() == ".") {
    return false;
  }
  std::lock_guard lock(mutex_);
  int ignored = 0;
  git::Check(
      git_ignore_path_is_ignored(&ignored, repository_, path.string().c_str()));
  if (ignored == 0) return false;
  // The rules keep untracked files out; a file the index holds is tracked
  // whatever they say, as `git add -f` leaves it.
  const git::IndexPtr index = git::CurrentIndex(repository_);
  size_t at = 0;
  return index == nullptr ||
         git_index_find(&at, index.get(), path.string().c_str()) != 0;
}

bool GitSourceControl::HasIndexEntriesBelow(
    const base::RelativePath& directory) {
  const std::string prefix = directory.string() + "/";
  std::lock_guard lock(mutex_);
  const git::IndexPtr index = git::CurrentIndex(repository_);
  if (index == nullptr) return false;
  size_t at = 0;
  return git_index_find_prefix(&at, index.get(), prefix.c_str()) == 0;
}

bool GitSourceControl::MaySetFilterIn(const base::RelativePath& directory) {
  std::lock_guard lock(mutex_);
  const char* workdir = git_repository_workdir(repository_);
  if (workdir == nullptr) return true;
  // Every place libgit2 reads attributes from for a file of `directory`.
  std::vector<std::string> files;
  std::vector<std::string> in_index;
  std::string prefix;
  const std::string text = directory.string();
  for (size_t begin = 0;;) {
    in_index.push_back(prefix + ".gitattributes");
    files.push_back(std::string(workdir) + in_index.back());
    if (text == "." || begin >= text.size()) break;
    size_t end = text.find('/', begin);
    if (end == std::string::npos) end = text.size();
    prefix += text.substr(begin, end - begin) + "/";
    begin = end + 1;
  }
  files.push_back(std::string(git_repository_path(repository_)) +
                  "info/attributes");
  git_config* config = nullptr;
  if (git_repository_config_snapshot(&config, repository_) != 0) return true;
  git_buf user_file = GIT_BUF_INIT;
  const bool user_set =
      git_config_get_path(&user_file, config, "core.attributesfile") == 0;
  if (user_set) files.emplace_back(user_file.ptr, user_file.size);
  git_buf_dispose(&user_file);
  git_config_free(config);
  if (!user_set) {
    for (const std::string& dir : SearchPathOf(GIT_CONFIG_LEVEL_XDG)) {
      files.push_back(dir + "/attributes");
    }
  }
  for (const std::string& dir : SearchPathOf(GIT_CONFIG_LEVEL_SYSTEM)) {
    files.push_back(dir + "/gitattributes");
  }
  for (const std::string& file : files) {
    if (AttributeFileMentionsFilter(file)) return true;
  }
  // A work-tree file that is gone is read from the index.
  git_index* index = nullptr;
  if (git_repository_index(&index, repository_) != 0) return true;
  bool mentions = false;
  for (const std::string& path : in_index) {
    const git_index_entry* entry = git_index_get_bypath(index, path.c_str(), 0);
    if (entry == nullptr) continue;
    git_blob* blob = nullptr;
    if (git_blob_lookup(&blob, repository_, &entry->id) != 0) {
      mentions = true;
      break;
    }
    const std::string_view content(
        static_cast<const char*>(git_blob_rawcontent(blob)),
        static_cast<size_t>(git_blob_rawsize(blob)));
    mentions = content.find("filter") != std::string_view::npos;
    git_blob_free(blob);
    if (mentions) break;
  }
  git_index_free(index);
  return mentions;
}

bool GitSourceControl::IsLfsFile(const base::RelativePath& path) {
  std::lock_guard lock(mutex_);
  const char* value = nullptr;
  git::Check(git_attr_get(&value, repository_, GIT_ATTR_CHECK_FILE_THEN_INDEX,
                          path.string().c_str(), "filter"));
  if (value == nullptr || git_attr_value(value) != GIT_ATTR_VALUE_STRING ||
      std::strstr(value, "lfs") == nullptr) {
    return false;
  }
  // A filter that is not configured is no filter to git: the file is then
  // stored as it is, and is as much a file to check as any other.
  git_config* raw_config = nullptr;
  if (git_repository_config_snapshot(&raw_config, repository_) != 0) {
    return true;
  }
  const std::string filter = std::string("filter.") + value;
  git_config_entry* entry = nullptr;
  bool configured = false;
  for (const char* key : {".clean", ".process"}) {
    if (git_config_get_entry(&entry, raw_config, (filter + key).c_str()) == 0) {
      configured = true;
      git_config_entry_free(entry);
      break;
    }
  }
  git_config_free(raw_config);
  return configured;
}

}  // namespace torvy::cli::source_control
