// The working area of a run: which repository it works in (the nearest
// ".git" or ".torvy" above the start directory), that repository's directory
// in the per-user cache, and the links to it from the repository's ".torvy".
// Nothing here parses the configuration; the result is the run's Paths.
//
// Example:
//   Torvyspace space = PrepareTorvyspace(
//       {.start_dir = cwd, .mode = RunMode::kClient, .kind = RepoKind::kNone});
//   if (space.paths) Use(space.paths->repo_cache_dir);
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "torvy/base/exceptions.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/run_mode.h"

namespace torvy::cli::context {

// The kind of repository root. As a request, kNone asks for a search.
enum class RepoKind : std::int32_t {
  kNone = 0,
  kGit = 1,    // the root holds ".git" (a directory, or a worktree's file)
  kTorvy = 2,  // the root holds ".torvy" and no nearer ".git" was found
};

// Said by every command that needs a repository where none holds the
// working directory: `torvy init` cannot help there.
inline constexpr std::string_view kNotInRepositoryMessage =
    "Not in a git repository: run 'git init' to make one, then 'torvy "
    "init'.";

struct TorvyspaceRequest {
  // Absolute; the program passes the working directory.
  std::filesystem::path start_dir;
  RunMode mode = RunMode::kClient;
  // kNone searches upwards; any other kind declares start_dir the root.
  RepoKind kind = RepoKind::kNone;
};

struct RepoTarget {
  std::filesystem::path root;
  RepoKind kind = RepoKind::kNone;
};

// What start-up hands to the application context.
struct Torvyspace {
  // Null when no root was found or the repository cache cannot be created.
  std::unique_ptr<config::Paths> paths;
  RunMode mode = RunMode::kClient;
  RepoKind kind = RepoKind::kNone;
  // Why a repository that was found has no paths (its ".torvy" leaves it);
  // empty otherwise. Commands that need the repository print it.
  std::string error;
};

// The repository's ".torvy" would make the program reach outside it.
class UnsafeWorkingAreaException : public base::UserException {
 public:
  using base::UserException::UserException;
};

// The cache directories that ".torvy" links to.
enum class LinkedDir { kOut, kLogs, kActions, kNotifications, kTools };

// CacheDirName()
//
// The directory's name in the repository cache: "out", "logs", "actions",
// "notifications" or "tools", whatever the build.
std::string_view CacheDirName(LinkedDir dir);

// LinkName()
//
// The link's name in ".torvy". Development builds prefix "dev-", so that a
// development and a released build can serve one repository side by side.
std::string_view LinkName(LinkedDir dir, base::ReleaseType release);

// ReposFolderName()
//
// The folder of repository caches under the cache root: "repos", or
// "repos-dev" for a development build.
std::string_view ReposFolderName(base::ReleaseType release);

// RepoCacheKey()
//
// The 32 lower-case hex digits of the first 16 bytes of the BLAKE3 hash of
// `root` exactly as spelt: two spellings of one directory give two keys.
std::string RepoCacheKey(const std::filesystem::path& root);

// DetectRepoTarget()
//
// The nearest directory from `start_dir` up to the file-system root that
// holds ".git" or ".torvy" (any kind of entry, links followed; ".git" first
// within one directory). Without one: `start_dir` and kNone. Never throws.
RepoTarget DetectRepoTarget(const std::filesystem::path& start_dir);

// TryPrepareDirSymlink()
//
// Makes `link` a directory link to `target` and returns `link`, or returns
// `target` when the link cannot be put in place (logged as a warning). Only
// a link into some repository cache (one this program made) is replaced;
// any other entry, a directory or a committed link alike, is kept untouched
// and not followed. Never throws.
const std::filesystem::path& TryPrepareDirSymlink(
    const std::filesystem::path& target, const std::filesystem::path& link);

// TryPreparePaths()
//
// Creates the repository cache under `cache_root` for `root` ("out",
// "actions", "notifications", "tools"), links them from `root`/.torvy when
// that is a directory, and returns the paths of the run. Never null.
// Throws UnsafeWorkingAreaException when ".torvy" is a link that leads out
// of the repository, config::CacheDirException when a cache directory cannot
// be created, and std::filesystem::filesystem_error when ".torvy" cannot be
// examined.
std::unique_ptr<config::Paths> TryPreparePaths(
    const std::filesystem::path& root, const std::filesystem::path& cache_root);

// TryPreparePaths() for the names of the given kind of build.
std::unique_ptr<config::Paths> TryPreparePaths(
    const std::filesystem::path& root, const std::filesystem::path& cache_root,
    base::ReleaseType release);

// ResolveLinkedDir()
//
// Where the run reaches a linked cache directory: the link in ".torvy" when
// it leads to the cache directory, else the cache directory itself.
std::filesystem::path ResolveLinkedDir(const config::Paths& paths,
                                       LinkedDir dir);

// ResolveLinkedDir() for the names of the given kind of build.
std::filesystem::path ResolveLinkedDir(const config::Paths& paths,
                                       LinkedDir dir,
                                       base::ReleaseType release);

// PrepareTorvyspace()
//
// Finds (or takes) the repository root and prepares its working area. The
// cache root is only looked up when there is a root, so a run outside any
// repository creates nothing; its UserException (no HOME) passes through.
// A working area refused for safety leaves no paths and says why in
// `error`, so that commands which need no repository still run.
Torvyspace PrepareTorvyspace(const TorvyspaceRequest& request);

}  // namespace torvy::cli::context
