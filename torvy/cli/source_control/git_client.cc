/*
 * Adapts libgit2's C interface: negative results become exceptions through Check or CheckOpen, and
 * raw handles go into owning pointers. The library has to be initialised before other calls, which
 * the GitClient constructor and DiscoverGitDir see to themselves; the client's methods rely on its
 * constructor having done so. Strings that libgit2 lends are copied before they are returned.
 */
#include "torvy/cli/source_control/git_client.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/strings/strings.h"

namespace torvy::cli::git {
namespace {

// Exits instead of throwing, because an exception that leaves start-up initialisation or a
// destructor ends in std::terminate.
[[noreturn]] void DieWithLastError() {
  const git_error* error = git_error_last();
  std::fputs(error != nullptr && error->message != nullptr ? error->message
                                                           : "libgit2 failed",
             stderr);
  std::exit(1);
}

// Shuts libgit2 down at process exit, once it was initialised.
struct Libgit2Lifetime {
  Libgit2Lifetime() {
    // Success returns the number of initialisations so far, a positive count, so only a negative
    // result is a failure.
    if (git_libgit2_init() < 0) {
      DieWithLastError();
    }
  }
  ~Libgit2Lifetime() {
    if (git_libgit2_shutdown() < 0) {
      DieWithLastError();
    }
  }
};

// Initialise at start-up, before main, like the rest of the process state.
[[maybe_unused]] const bool kInitialisedAtStartUp =
    (EnsureLibgit2Initialized(), true);

// The record belongs to libgit2 and a later call may overwrite it, so the text is copied into a
// string here.
std::string MessageOf(const git_error* error) {
  if (error == nullptr || error->message == nullptr) {
    return "unknown libgit2 error";
  }
  return error->message;
}

// libgit2 requires a buffer to be zeroed before it fills it.
git_buf EmptyBuf() { return git_buf{nullptr, 0, 0}; }

}  // namespace

Exception::Exception(const git_error* error)
    : std::runtime_error(MessageOf(error)),
      error_class_(error == nullptr ? GIT_ERROR_NONE : error->klass) {}

Exception::Exception(const std::string& message, int error_class)
    : std::runtime_error(message), error_class_(error_class) {}

int Check(int result) {
  if (result < 0) {
    // libgit2 keeps the last error per thread, so it must be read on the thread that failed and
    // before another libgit2 call replaces it.
    throw Exception(git_error_last());
  }
  return result;
}

int CheckOpen(int result, const std::filesystem::path& path) {
  if (result >= 0) return result;
  const git_error* error = git_error_last();
  // Stays empty when libgit2 left no message; then only the GIT_EOWNER code can mark an ownership
  // refusal.
  const std::string reason =
      error != nullptr && error->message != nullptr ? error->message : "";
  // libgit2 1.5 ends its ownership check with the failed look-up of
  // safe.directory rather than GIT_EOWNER.
  if (result != GIT_EOWNER &&
      reason.find("safe.directory") == std::string::npos &&
      reason.find("not owned by current user") == std::string::npos) {
    // The result is negative here, so this throws the ordinary Exception.
    return Check(result);
  }
  // "/a/b/../repo/" becomes "/a/repo/" and then "/a/repo". The size test keeps the root "/" from
  // being trimmed to nothing.
  std::string shown = path.lexically_normal().string();
  while (shown.size() > 1 && shown.ends_with('/')) shown.pop_back();
  // This general wording remains when stat fails, or when the path itself belongs to the current
  // user and the two ids would be equal.
  std::string owner = "another user, not to you";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
    owner = fmt::format("user id {}, not to you (user id {})", st.st_uid,
                        ::geteuid());
  }
  // The path is an element of its own, so a space inside it can be told from a break between
  // words.
  const std::string remedy = base::JoinQuoted(std::vector<std::string>{
      "git", "config", "--global", "--add", "safe.directory", shown});
  throw base::SituationException(fmt::format(
      "Git refuses to open the repository at {}: it belongs to {}, and git "
      "calls that dubious ownership. If you trust the repository, mark it "
      "safe with\n  {}",
      base::HarmlessText(shown, false), owner,
      base::HarmlessText(remedy, false)));
}

// A function-local static is built on the first call, once even with several threads. Static
// initialisers in other source files can therefore call this before this file's own have run.
void EnsureLibgit2Initialized() { static Libgit2Lifetime lifetime; }

// Reports failure as null and does not throw. The repository hands out the index object it caches,
// which may hold an older read, hence the explicit git_index_read. Ownership is taken before that
// read, so a failed one still releases the handle.
IndexPtr CurrentIndex(git_repository* repository) {
  git_index* raw_index = nullptr;
  if (git_repository_index(&raw_index, repository) != 0) return nullptr;
  IndexPtr index(raw_index);
  if (git_index_read(index.get(), /*force=*/0) != 0) return nullptr;
  return index;
}

GitClient::GitClient(std::filesystem::path path) : path_(std::move(path)) {
  EnsureLibgit2Initialized();
  // The library is initialised all the same, but repository_ stays null, and calls that need a
  // repository will fail.
  if (path_.empty()) {
    return;
  }
  git_repository* repository = nullptr;
  // On failure this throws before repository_ is set, so no half-open client can exist.
  CheckOpen(git_repository_open_ext(&repository, path_.c_str(), 0, nullptr),
            path_);
  repository_.reset(repository);
}

GitClient::~GitClient() = default;

AttributeValue GitClient::GetAttribute(uint32_t flags, const std::string& path,
                                       const std::string& name) {
  const char* value = nullptr;
  Check(git_attr_get(&value, repository_.get(), flags, path.c_str(),
                     name.c_str()));
  if (value == nullptr) {
    return std::nullopt;
  }
  // libgit2 tells true, false and unspecified apart by the address of the string, so `value` must
  // be passed on exactly as received and not as a copy.
  switch (git_attr_value(value)) {
    case GIT_ATTR_VALUE_UNSPECIFIED:
      return std::nullopt;
    case GIT_ATTR_VALUE_TRUE:
      return true;
    case GIT_ATTR_VALUE_FALSE:
      return false;
    case GIT_ATTR_VALUE_STRING:
      // The text belongs to libgit2's attribute cache, so it is copied out.
      return std::string(value);
  }
  throw std::runtime_error("Unexpected value type");
}

bool GitClient::IsIgnored(const std::string& path) {
  int ignored = 0;
  Check(git_ignore_path_is_ignored(&ignored, repository_.get(), path.c_str()));
  return ignored != 0;
}

BranchIteratorPtr GitClient::NewBranchIterator(git_branch_t flags) {
  git_branch_iterator* iterator = nullptr;
  Check(git_branch_iterator_new(&iterator, repository_.get(), flags));
  return BranchIteratorPtr(iterator);
}

ReferencePtr GitClient::NextBranch(git_branch_iterator* iterator) {
  git_reference* reference = nullptr;
  git_branch_t type;
  const int result = git_branch_next(&reference, &type, iterator);
  // GIT_ITEROVER is negative as well; if Check saw it first, the normal end of the iteration would
  // throw.
  if (result == GIT_ITEROVER) {
    return nullptr;
  }
  Check(result);
  return ReferencePtr(reference);
}

std::string GitClient::BranchName(const git_reference* reference) {
  const char* name = nullptr;
  Check(git_branch_name(&name, reference));
  // `name` points into the reference; the returned string is a copy and may outlive it.
  return name;
}

// The commit refers back to the client's repository, so release it before the client is destroyed.
CommitPtr GitClient::LookupCommit(const git_oid& id) {
  git_commit* commit = nullptr;
  Check(git_commit_lookup(&commit, repository_.get(), &id));
  return CommitPtr(commit);
}

// With a history first, second, third, stopping at first and starting from third gives third, then
// second. The commits gathered so far are dropped if the walk ends without meeting `stop`.
std::vector<CommitPtr> GitClient::WalkCommits(const git_oid& stop,
                                              const git_oid& start) {
  git_revwalk* raw_walk = nullptr;
  Check(git_revwalk_new(&raw_walk, repository_.get()));
  RevwalkPtr walk(raw_walk);
  Check(git_revwalk_push(walk.get(), &start));

  std::vector<CommitPtr> commits;
  git_oid id;
  while (git_revwalk_next(&id, walk.get()) == 0) {
    // Tested before the push, so `stop` is left out, and equal `stop` and `start` give an empty
    // list at once.
    if (git_oid_equal(&id, &stop)) {
      return commits;
    }
    commits.push_back(LookupCommit(id));
  }
  // `stop` was never met: it is not an ancestor of `start`.
  return {};
}

void GitClient::SetHead(const std::string& reference) {
  // Moves HEAD only; the index and the files in the work tree stay as they are.
  Check(git_repository_set_head(repository_.get(), reference.c_str()));
}

std::optional<std::filesystem::path> DiscoverGitDir(
    const std::filesystem::path& start) {
  EnsureLibgit2Initialized();
  // Appending an empty element and taking the parent drops a trailing "/".
  const std::filesystem::path normalised = (start / "").parent_path();
  git_buf buf = EmptyBuf();
  if (git_repository_discover(&buf, normalised.c_str(), 0, "/") != 0) {
    // The buffer is disposed of on this path and again after the copy below, since libgit2
    // allocates its contents.
    git_buf_dispose(&buf);
    return std::nullopt;
  }
  // libgit2's answer ends with a separator; its parent drops just that.
  const std::filesystem::path git_dir =
      std::filesystem::path(std::string(buf.ptr, buf.size)).parent_path();
  git_buf_dispose(&buf);

  // A submodule's git directory lies at a path such as /r/.git/modules/mod, which this finds by
  // substring at any depth.
  if (git_dir.native().find(".git/modules") != std::string::npos) {
    return std::nullopt;  // a submodule: its git directory is its parent's
  }
  // For a linked work tree git_dir is like /r/.git/worktrees/linked: the parent is named
  // "worktrees", its parent is ".git", and /r/.git is returned. Both names must match, otherwise
  // git_dir is returned unchanged.
  const std::filesystem::path parent = git_dir.parent_path();
  if (parent.filename() == "worktrees" &&
      parent.parent_path().filename() == ".git") {
    return parent.parent_path();  // a linked work tree
  }
  return git_dir;
}

}  // namespace torvy::cli::git
