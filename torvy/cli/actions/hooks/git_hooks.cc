#include "torvy/cli/actions/hooks/git_hooks.h"

#include <fcntl.h>
#include <fmt/color.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <system_error>

#include "torvy/base/blake3.h"
#include "torvy/base/console/console.h"
#include "torvy/base/download/path_lock.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/process/execute.h"
#include "torvy/base/random_string.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/actions/data/torvy_cli_actions_data.h"
#include "torvy/cli/config/actions.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/log.h"
#include "torvy/cli/source_control/git_client.h"
#include "torvy/cli/upgrade/launcher_script.h"

namespace torvy::cli::actions {
namespace {

namespace fs = std::filesystem;

constexpr char kHooksPathKey[] = "core.hooksPath";
constexpr char kGitHooksDocs[] = "https://docs.torvy.dev/actions/git-hooks";

struct ConfigDeleter {
  void operator()(git_config* config) const { git_config_free(config); }
};
using ConfigPtr = std::unique_ptr<git_config, ConfigDeleter>;

// The level that SetHooksPath writes: the repository's own file, else the
// first writable one libgit2 offers.
ConfigPtr OpenWritableConfig(git_repository* repo) {
  git_config* all = nullptr;
  git::Check(git_repository_config(&all, repo));
  ConfigPtr owner(all);
  git_config* local = nullptr;
  if (git_config_open_level(&local, all, GIT_CONFIG_LEVEL_LOCAL) == 0) {
    return ConfigPtr(local);
  }
  return owner;
}

std::optional<std::string> ReadString(git_config* config, const char* key) {
  git_buf buf = GIT_BUF_INIT;
  if (git_config_get_string_buf(&buf, config, key) != 0) return std::nullopt;
  std::string value(buf.ptr, buf.size);
  git_buf_dispose(&buf);
  return value;
}

bool NamesHooksDir(const std::string& value, const fs::path& hooks_dir) {
  return fs::path(value) == hooks_dir;
}

fs::path TemporaryBeside(const fs::path& path) {
  return path.parent_path() /
         fmt::format(".{}.{}", path.filename().string(),
                     base::RandomString(base::kAlphanumeric, 8));
}

// The script appears whole under its final name or not at all, since git
// may run it at any moment.
void WriteScript(const fs::path& path) {
  const fs::path temp = TemporaryBeside(path);
  try {
    base::File file =
        base::File::Open(temp, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, "wb");
    file.Write(GitHookScriptText());
    file.Close();
    fs::permissions(temp, fs::perms::owner_exec | fs::perms::group_exec,
                    fs::perm_options::add);
    fs::rename(temp, path);
  } catch (...) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
}

// Replaces whatever stands at `link` by a link to `target` in one rename.
void PlaceLink(const std::string& target, const fs::path& link) {
  const fs::path temp = TemporaryBeside(link);
  fs::create_symlink(target, temp);
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    const std::error_code cause(errno, std::generic_category());
    std::error_code ignored;
    // A directory in the way cannot be renamed over.
    if (fs::is_directory(fs::symlink_status(link, ignored))) {
      fs::remove_all(link, ignored);
      if (::rename(temp.c_str(), link.c_str()) == 0) return;
    }
    fs::remove(temp, ignored);
    throw fs::filesystem_error("cannot place the git hook link", temp, link,
                               cause);
  }
}

void ValidateGitVersion(context::AppContext& context) {
  try {
    base::ExecuteOptions options;
    options.capture_stdout = true;
    const base::ExecutionResult result =
        base::Execute({"git", "--version"}, options);
    static const re2::RE2 kPattern(
        R"((([0-9]+)\.([0-9]+)\.([0-9]+)(?:-([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?)(?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?)");
    int major = 0;
    int minor = 0;
    if (!re2::RE2::PartialMatch(result.std_out, kPattern, nullptr, &major,
                                &minor)) {
      CLI_LOG(warn,
              "Unable to detect git version during pre-commit install check");
      return;
    }
    if (major == 2 && minor == 36) {
      base::PrintMessage(context.NoticeStream(),
                         "torvy 'pre-commit' hooks are not supported for git "
                         "version 2.36.x. Please upgrade git.");
    }
  } catch (const std::exception& e) {
    CLI_LOG(warn, "Unable to validate git version with error {}", e.what());
  }
}

// The work trees of a repository share core.hooksPath, so one hooks
// directory serves them all: the one in the cache of the main work tree
// (the directory holding the common ".git"), or of the common git
// directory itself when there is no main work tree.
fs::path HooksDirOf(const config::Paths& paths, git_repository* repo) {
  const fs::path own = paths.repo_cache_dir / "git-hooks";
  if (git_repository_is_worktree(repo) != 1) return own;
  std::error_code error;
  fs::path common =
      fs::weakly_canonical(fs::path(git_repository_commondir(repo)), error);
  if (error) return own;
  if (common.filename().empty()) common = common.parent_path();
  const fs::path home =
      common.filename() == ".git" ? common.parent_path() : common;
  return paths.repo_cache_dir.parent_path() / context::RepoCacheKey(home) /
         "git-hooks";
}

// The hook script starts the launcher link beside its hooks directory;
// this run's own link is kept up as well.
void InstallHookLaunchers(const GitHooksConfig& config) {
  const std::shared_ptr<const config::Paths>& paths = config.app_context->paths;
  upgrade::InstallLauncherScript(paths);
  const fs::path home = config.hooks_dir.parent_path();
  if (home == paths->repo_cache_dir) return;
  auto shared = std::make_shared<config::Paths>(*paths);
  shared->tools_dir = home / context::CacheDirName(context::LinkedDir::kTools);
  upgrade::InstallLauncherScript(shared);
}

void PrintReplacedHooks(context::AppContext& context,
                        const GitHooksConfig& config) {
  const auto [dir, hooks] = ReplacedGitHooks(config);
  if (hooks.empty()) return;
  base::PrintWarning(context.NoticeStream(), context.color,
                     "These git hooks in {} do not run while Torvy manages "
                     "your git hooks: {}",
                     dir.string(), fmt::join(hooks, ", "));
}

}  // namespace

bool IsKnownGitHook(std::string_view name) { return config::IsGitHook(name); }

std::string_view GitHookScriptText() { return data::kTorvySh; }

std::string GitHookScriptName() {
  return fmt::format("torvy-{}.sh", base::Blake3Hex(GitHookScriptText(), 16));
}

GitHooksConfig OpenGitHooksConfig(context::AppContext& context,
                                  GitHooksConfigLoad load) {
  GitHooksConfig config;
  config.app_context = &context;
  if (load == GitHooksConfigLoad::kLoad) {
    config.torvy_config = context.GetTorvyConfigAlone();
  }
  git::EnsureLibgit2Initialized();
  git_repository* repo = nullptr;
  if (git_repository_open_ext(&repo, context.paths->repo_root.c_str(),
                              GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    throw base::UserException(
        "You need to be inside a git repository to use git hooks.");
  }
  config.repo.reset(repo);
  git_config* all = nullptr;
  if (git_repository_config(&all, repo) != 0) {
    throw base::UserException("Unable to load git config.");
  }
  ConfigPtr all_owner(all);
  git_config* snapshot = nullptr;
  if (git_config_snapshot(&snapshot, all) != 0) {
    throw base::UserException("Unable to load git config.");
  }
  ConfigPtr snapshot_owner(snapshot);
  config.hooks_dir = HooksDirOf(*context.paths, repo);
  const std::optional<std::string> value = ReadString(snapshot, kHooksPathKey);
  config.hooks_path_is_ours =
      value.has_value() && NamesHooksDir(*value, config.hooks_dir);
  return config;
}

std::vector<std::string> WantedGitHooks(
    const config::proto::v1::TorvyConfig& config) {
  std::set<std::string> wanted;
  for (const auto& definition : config.actions().definitions()) {
    if (!definition.enabled()) continue;
    for (const auto& trigger : definition.triggers()) {
      for (const std::string& hook : trigger.git_hooks()) {
        if (IsKnownGitHook(hook)) wanted.insert(hook);
      }
    }
  }
  return {wanted.begin(), wanted.end()};
}

bool WriteGitHookScripts(GitHooksConfig& config, bool validate_git) {
  const fs::path& dir = config.hooks_dir;
  // The main work tree's cache may not exist yet; it is private as any.
  base::CreatePrivateDirectories(dir.parent_path());
  fs::create_directories(dir);
  const std::string script = GitHookScriptName();
  base::ScopedPathLock lock(dir);
  const fs::path script_path = dir / script;
  // The name carries the digest of the text: an existing file is current.
  if (!fs::exists(fs::symlink_status(script_path))) WriteScript(script_path);

  const std::vector<std::string> wanted = WantedGitHooks(*config.torvy_config);
  if (validate_git &&
      std::find(wanted.begin(), wanted.end(), "pre-commit") != wanted.end()) {
    ValidateGitVersion(*config.app_context);
  }
  std::vector<std::string> existing;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (IsKnownGitHook(name)) existing.push_back(std::move(name));
  }
  for (const std::string& hook : wanted) {
    const fs::path link = dir / hook;
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(link, error)) &&
        fs::read_symlink(link, error) == script && !error) {
      continue;
    }
    PlaceLink(script, link);
  }
  for (const std::string& hook : existing) {
    if (std::find(wanted.begin(), wanted.end(), hook) == wanted.end()) {
      fs::remove(dir / hook);
    }
  }
  return !wanted.empty();
}

bool SetHooksPath(GitHooksConfig& config) {
  // The scripts start the program through the launcher link: without it
  // every hook fails until something else installs it.
  if (WriteGitHookScripts(config, /*validate_git=*/true) &&
      config.app_context != nullptr) {
    InstallHookLaunchers(config);
  }
  if (config.hooks_path_is_ours) return false;
  ConfigPtr writable = OpenWritableConfig(config.repo.get());
  // Another tool's hooks path is kept where a cleared cache cannot lose it.
  if (std::optional<std::string> previous =
          ReadString(writable.get(), kHooksPathKey);
      previous && !NamesHooksDir(*previous, config.hooks_dir)) {
    git::Check(git_config_set_string(writable.get(), kPreviousHooksPathKey,
                                     previous->c_str()));
  }
  git::Check(git_config_set_string(writable.get(), kHooksPathKey,
                                   config.hooks_dir.c_str()));
  config.hooks_path_is_ours = true;
  return true;
}

void UnsetHooksPath(GitHooksConfig& config) {
  if (!config.hooks_path_is_ours) return;
  ConfigPtr writable = OpenWritableConfig(config.repo.get());
  if (std::optional<std::string> previous =
          ReadString(writable.get(), kPreviousHooksPathKey)) {
    git::Check(git_config_set_string(writable.get(), kHooksPathKey,
                                     previous->c_str()));
    git::Check(git_config_delete_entry(writable.get(), kPreviousHooksPathKey));
  } else {
    git::Check(git_config_delete_entry(writable.get(), kHooksPathKey));
  }
  config.hooks_path_is_ours = false;
}

std::pair<fs::path, std::vector<std::string>> ReplacedGitHooks(
    const GitHooksConfig& config) {
  fs::path dir;
  git_config* all = nullptr;
  if (git_repository_config(&all, config.repo.get()) == 0) {
    ConfigPtr owner(all);
    git_buf buf = GIT_BUF_INIT;
    if (git_config_get_path(&buf, all, kHooksPathKey) == 0) {
      dir = std::string(buf.ptr, buf.size);
      git_buf_dispose(&buf);
    }
  }
  if (!dir.empty() && dir.is_relative()) {
    // Git reads a relative hooks path from the top of the work tree.
    if (const char* workdir = git_repository_workdir(config.repo.get())) {
      dir = fs::path(workdir) / dir;
    }
  }
  if (dir.empty()) {
    dir = fs::path(git_repository_commondir(config.repo.get())) / "hooks";
  }
  dir = dir.lexically_normal();
  std::vector<std::string> hooks;
  if (NamesHooksDir(dir.string(), config.hooks_dir)) return {dir, hooks};
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".sample")) continue;
    std::error_code status_error;
    const fs::file_status status = fs::status(it->path(), status_error);
    if (status_error || !fs::is_regular_file(status)) continue;
    if ((status.permissions() & fs::perms::owner_exec) == fs::perms::none) {
      continue;
    }
    hooks.push_back(name);
  }
  std::sort(hooks.begin(), hooks.end());
  return {dir, hooks};
}

void PrintGitHooksManagedMessage(context::AppContext& context) {
  std::FILE* out = context.NoticeStream();
  const int color = context.color;
  const auto grey = fmt::fg(fmt::terminal_color::bright_black);
  base::PrintStyled(color, out,
                    fmt::emphasis::bold | fmt::fg(fmt::terminal_color::green),
                    "✔ ");
  base::PrintStyled(color, out, fmt::emphasis::bold,
                    "Torvy is now managing your git hooks ");
  base::PrintStyled(color, out, grey, "(");
  base::PrintStyled(color, out, grey | fmt::emphasis::underline, "{}",
                    kGitHooksDocs);
  base::PrintStyled(color, out, grey, " for more info)\n");
}

GitHooksSyncResult SyncGitHooks(context::AppContext& context, bool quiet,
                                bool check_build) {
  return internal::SyncGitHooks(context, quiet, check_build,
                                base::GetReleaseType());
}

namespace internal {

GitHooksSyncResult SyncGitHooks(context::AppContext& context, bool quiet,
                                bool check_build,
                                base::ReleaseType release_type) {
  if (context.repo_kind != context::RepoKind::kGit) {
    return GitHooksSyncResult::kCannotManage;
  }
  if (check_build && (release_type == base::ReleaseType::kDev ||
                      release_type == base::ReleaseType::kTest)) {
    return GitHooksSyncResult::kCannotManage;
  }
  GitHooksConfig config = OpenGitHooksConfig(context);
  if (WriteGitHookScripts(config, /*validate_git=*/false)) {
    InstallHookLaunchers(config);
    if (config.hooks_path_is_ours) return GitHooksSyncResult::kManaging;
    if (!quiet) {
      PrintGitHooksManagedMessage(context);
      PrintReplacedHooks(context, config);
    }
    SetHooksPath(config);
    return GitHooksSyncResult::kNowManaging;
  }
  UnsetHooksPath(config);
  return GitHooksSyncResult::kNotManaging;
}

}  // namespace internal

void TryGitHooksSync(context::AppContext& context, bool quiet,
                     bool check_build) {
  try {
    SyncGitHooks(context, quiet, check_build);
  } catch (const std::exception& e) {
    CLI_LOG(info, "Failed to sync git-hooks, {}", e.what());
  }
}

}  // namespace torvy::cli::actions
