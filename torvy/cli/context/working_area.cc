#include "torvy/cli/context/working_area.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "torvy/base/blake3.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/filesystem.h"

namespace torvy::cli::context {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGitMarker = ".git";
constexpr std::string_view kTorvyMarker = ".torvy";
constexpr size_t kKeyBytes = 16;
constexpr LinkedDir kLinkedDirs[] = {
    LinkedDir::kOut, LinkedDir::kLogs, LinkedDir::kActions,
    LinkedDir::kNotifications, LinkedDir::kTools};

bool IsDev(base::ReleaseType release) {
  return release == base::ReleaseType::kDev;
}

// Whether `link_target` (what a link in .torvy holds) is one this program
// made: an absolute path to a linked directory of some repository cache,
// "<...>/repos[-dev]/<key>/<name>". Only such links are ever replaced; any
// other entry may be the user's, or a repository's committed file.
bool IsCacheLinkTarget(const fs::path& link_target) {
  if (!link_target.is_absolute()) return false;
  const fs::path key_dir = link_target.parent_path();
  const std::string key = key_dir.filename().native();
  const std::string repos = key_dir.parent_path().filename().native();
  const bool is_key = key.size() == 2 * kKeyBytes &&
                      std::all_of(key.begin(), key.end(), [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                      });
  const std::string name = link_target.filename().native();
  const bool known_name =
      std::any_of(std::begin(kLinkedDirs), std::end(kLinkedDirs),
                  [&](LinkedDir dir) { return name == CacheDirName(dir); });
  return is_key && known_name &&
         (repos == ReposFolderName(base::ReleaseType::kDev) ||
          repos == ReposFolderName(base::ReleaseType::kProd));
}

// A ".torvy" that is a link must stay inside the repository: the program
// writes links and reads the configuration there.
void CheckSettingsDir(const fs::path& root, const fs::path& settings) {
  std::error_code error;
  if (!fs::is_symlink(fs::symlink_status(settings, error))) return;
  if (!base::IsInsideDirectory(settings, root)) {
    const fs::path target = fs::read_symlink(settings, error);
    throw UnsafeWorkingAreaException(fmt::format(
        "{} is a link to {}, outside the repository; torvy does not follow "
        "it. Remove the link or make .torvy a directory.",
        settings.native(), target.native()));
  }
}

}  // namespace

std::string_view CacheDirName(LinkedDir dir) {
  switch (dir) {
    case LinkedDir::kOut:
      return "out";
    case LinkedDir::kLogs:
      return "logs";
    case LinkedDir::kActions:
      return "actions";
    case LinkedDir::kNotifications:
      return "notifications";
    case LinkedDir::kTools:
      return "tools";
  }
  return {};
}

std::string_view LinkName(LinkedDir dir, base::ReleaseType release) {
  if (!IsDev(release)) return CacheDirName(dir);
  switch (dir) {
    case LinkedDir::kOut:
      return "dev-out";
    case LinkedDir::kLogs:
      return "dev-logs";
    case LinkedDir::kActions:
      return "dev-actions";
    case LinkedDir::kNotifications:
      return "dev-notifications";
    case LinkedDir::kTools:
      return "dev-tools";
  }
  return {};
}

std::string_view ReposFolderName(base::ReleaseType release) {
  return IsDev(release) ? "repos-dev" : "repos";
}

std::string RepoCacheKey(const fs::path& root) {
  return base::Blake3Hex(root.native(), kKeyBytes);
}

RepoTarget DetectRepoTarget(const fs::path& start_dir) {
  auto found =
      base::FindAnyUpwards(start_dir.root_path(), start_dir.relative_path(),
                           {kGitMarker, kTorvyMarker});
  if (!found) {
    spdlog::debug(
        "Could not find either a git or torvy root; started from cwd={}",
        start_dir.string());
    return {start_dir, RepoKind::kNone};
  }
  if (found->second == kGitMarker) {
    spdlog::trace("Found git repository root: {}", found->first.string());
    return {std::move(found->first), RepoKind::kGit};
  }
  spdlog::trace("Found torvy repository root: {}", found->first.string());
  return {std::move(found->first), RepoKind::kTorvy};
}

const fs::path& TryPrepareDirSymlink(const fs::path& target,
                                     const fs::path& link) {
  try {
    // A link that already leads to the target is left alone, even while the
    // target is missing (the logs directory appears with the first log).
    std::error_code error;
    const fs::file_status status = fs::symlink_status(link, error);
    if (!fs::exists(status)) {
      fs::create_directory_symlink(target, link);
      return link;
    }
    if (fs::is_symlink(status)) {
      const fs::path current = fs::read_symlink(link);
      if (current == target) return link;
      // Only a link into a cache (an older cache location) is ours to
      // replace; removing a link never touches what it leads to.
      if (IsCacheLinkTarget(current)) {
        fs::remove(link);
        fs::create_directory_symlink(target, link);
        return link;
      }
    }
    // Never delete what may be the user's own files, nor follow a link the
    // program did not make: the cache directory serves just as well.
    spdlog::warn("Keeping {}, which is not a link torvy made; using {} instead",
                 link.string(), target.string());
    return target;
  } catch (const std::exception& e) {
    spdlog::warn("Failed to prepare symlink {} because {}", link.string(),
                 e.what());
    return target;
  }
}

std::unique_ptr<config::Paths> TryPreparePaths(const fs::path& root,
                                               const fs::path& cache_root) {
  return TryPreparePaths(root, cache_root, base::GetReleaseType());
}

std::unique_ptr<config::Paths> TryPreparePaths(const fs::path& root,
                                               const fs::path& cache_root,
                                               base::ReleaseType release) {
  const fs::path cache =
      cache_root / ReposFolderName(release) / RepoCacheKey(root);
  auto cache_dir = [&](LinkedDir dir) { return cache / CacheDirName(dir); };

  // In this order; an existing directory is no error, so concurrent runs
  // both succeed.
  for (LinkedDir dir : {LinkedDir::kOut, LinkedDir::kActions,
                        LinkedDir::kNotifications, LinkedDir::kTools}) {
    try {
      base::CreatePrivateDirectories(cache_dir(dir));
    } catch (const fs::filesystem_error& e) {
      throw config::CacheDirException(fmt::format(
          "The torvy cache cannot be used: {} cannot be created ({}). Set "
          "TORVY_CACHE to a directory of yours that you can write to.",
          cache_dir(dir).native(), e.code().message()));
    }
  }

  // Until a link is in place the run reaches these in the cache.
  fs::path repo_out_dir = cache_dir(LinkedDir::kOut);
  fs::path actions_dir = cache_dir(LinkedDir::kActions);
  fs::path notifications_dir = cache_dir(LinkedDir::kNotifications);

  const fs::path settings = root / kTorvyMarker;
  CheckSettingsDir(root, settings);
  if (fs::is_directory(base::FileStatus(settings))) {
    auto link = [&](LinkedDir dir) {
      return TryPrepareDirSymlink(cache_dir(dir),
                                  settings / LinkName(dir, release));
    };
    repo_out_dir = link(LinkedDir::kOut);
    std::ignore = link(LinkedDir::kLogs);
    actions_dir = link(LinkedDir::kActions);
    notifications_dir = link(LinkedDir::kNotifications);
    std::ignore = link(LinkedDir::kTools);
  }

  auto paths = std::make_unique<config::Paths>();
  paths->repo_root = root;
  paths->repo_cache_dir = cache;
  paths->out_dir = cache_dir(LinkedDir::kOut);
  paths->results_dir = cache / "results";
  paths->logs_dir = cache_dir(LinkedDir::kLogs);
  paths->prompts_dir = cache / "prompts";
  paths->settings_dir = settings;
  paths->temp_dir = base::GetTempRoot();
  paths->configs_dir = settings / "configs";
  paths->config_dir = settings / "config";
  paths->tools_dir = cache_dir(LinkedDir::kTools);
  // Every repository has its own daemon files, directly in its cache.
  paths->server_lock_file = cache / "server.lock";
  paths->server_pid_file = cache / "server.pid";
  paths->connect_lock_file = cache / "connect.lock";
  paths->server_socket_file = cache / "server.socket";
  paths->server_port_file = cache / "server.port";
  paths->server_port_lock_file = cache / "server.port.lock";
  paths->server_token_file = cache / "server.token";
  paths->repo_out_dir = std::move(repo_out_dir);
  paths->actions_dir = std::move(actions_dir);
  paths->notifications_dir = std::move(notifications_dir);
  return paths;
}

fs::path ResolveLinkedDir(const config::Paths& paths, LinkedDir dir) {
  return ResolveLinkedDir(paths, dir, base::GetReleaseType());
}

fs::path ResolveLinkedDir(const config::Paths& paths, LinkedDir dir,
                          base::ReleaseType release) {
  fs::path target = paths.repo_cache_dir / CacheDirName(dir);
  fs::path link = paths.settings_dir / LinkName(dir, release);
  std::error_code error;
  const fs::path current = fs::read_symlink(link, error);
  if (!error && current == target) return link;
  return target;
}

Torvyspace PrepareTorvyspace(const TorvyspaceRequest& request) {
  spdlog::trace("Beginning to prepare torvyspace; starting from {}",
                request.start_dir.string());
  RepoTarget target{request.start_dir, request.kind};
  if (target.kind == RepoKind::kNone) {
    target = DetectRepoTarget(request.start_dir);
    if (target.kind == RepoKind::kNone) {
      return {nullptr, request.mode, RepoKind::kNone, {}};
    }
  }
  // An unusable cache or an unsafe ".torvy" stops only the commands that
  // need the repository; a missing HOME stops every one.
  std::string error;
  try {
    const fs::path cache_root = config::GetCacheDir();
    // Linters read what lies above their sandboxes: where the temporary
    // directory is open to other users they run below the cache instead.
    base::SetScratchFallback(config::GetScratchDir());
    return {TryPreparePaths(target.root, cache_root),
            request.mode,
            target.kind,
            {}};
  } catch (const config::CacheDirException& e) {
    error = e.what();
  } catch (const UnsafeWorkingAreaException& e) {
    error = e.what();
  }
  spdlog::warn("{}", error);
  return {nullptr, request.mode, target.kind, std::move(error)};
}

}  // namespace torvy::cli::context
