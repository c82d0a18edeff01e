// The repository's git hooks: the program takes them over by pointing
// core.hooksPath at a directory of its own in the per-repository cache,
// holding one bash script and a link to it per hook that an enabled action
// uses; git then runs `git-hooks callback HOOK -- ARGS` through the
// repository's launcher link. A hooks path that was set before is kept in
// the repository's git configuration and put back when no hook is wanted.
//
// Example:
//   switch (SyncGitHooks(context, /*quiet=*/false, /*check_build=*/true)) {
//     case GitHooksSyncResult::kNowManaging: ...
//   }
#pragma once

#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace torvy::cli::config::proto::v1 {
class TorvyConfig;
}  // namespace torvy::cli::config::proto::v1

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::base {
enum class ReleaseType : std::uint8_t;
}  // namespace torvy::base

namespace torvy::cli::actions {

// The git configuration key under which a hooks path that was set before
// the take-over is kept until it is restored.
inline constexpr char kPreviousHooksPathKey[] = "torvy.previousHooksPath";

// IsKnownGitHook()
//
// Whether git knows `name` as a hook (28 names).
bool IsKnownGitHook(std::string_view name);

// The hook script's text and its file name in the hooks directory,
// "torvy-{32 hex digits of its BLAKE3 digest}.sh".
std::string_view GitHookScriptText();
std::string GitHookScriptName();

struct GitHookRepoDeleter {
  void operator()(git_repository* repo) const { git_repository_free(repo); }
};

// The state of one management operation.
struct GitHooksConfig {
  context::AppContext* app_context = nullptr;
  std::unique_ptr<git_repository, GitHookRepoDeleter> repo;
  std::shared_ptr<const config::proto::v1::TorvyConfig> torvy_config;
  std::filesystem::path hooks_dir;
  // core.hooksPath names hooks_dir.
  bool hooks_path_is_ours = false;
};

enum class GitHooksSyncResult : int32_t {
  kManaging = 0,
  kNowManaging = 1,
  kNotManaging = 2,
  kCannotManage = 3,
};

// SyncGitHooks()
//
// Brings the hooks directory and core.hooksPath in line with the enabled
// actions. `quiet` leaves out the take-over message; `check_build` refuses
// development and test builds (kCannotManage). Throws what the operations
// below throw.
GitHooksSyncResult SyncGitHooks(context::AppContext& context, bool quiet,
                                bool check_build);

namespace internal {
// SyncGitHooks() as run by a build of `release_type`.
GitHooksSyncResult SyncGitHooks(context::AppContext& context, bool quiet,
                                bool check_build,
                                base::ReleaseType release_type);
}  // namespace internal

// TryGitHooksSync()
//
// SyncGitHooks(), with every std::exception logged at info level only.
void TryGitHooksSync(context::AppContext& context, bool quiet,
                     bool check_build);

// Whether OpenGitHooksConfig() loads the repository's configuration. Only
// writing hooks needs it; taking them out must work with a configuration
// that no longer loads.
enum class GitHooksConfigLoad { kLoad, kSkip };

// OpenGitHooksConfig()
//
// Loads the configuration (throws when the repository is not set up)
// unless `load` is kSkip, which leaves `torvy_config` empty, and opens the
// repository at its root. Throws UserException "You need to be inside a
// git repository to use git hooks." or "Unable to load git config.".
GitHooksConfig OpenGitHooksConfig(
    context::AppContext& context,
    GitHooksConfigLoad load = GitHooksConfigLoad::kLoad);

// WriteGitHookScripts()
//
// Writes the script when missing and makes the hook links exactly the
// wanted ones, under the hooks directory's path lock. `validate_git` warns
// about git versions whose pre-commit hooks do not work. Returns whether
// any hook is wanted.
bool WriteGitHookScripts(GitHooksConfig& config, bool validate_git);

// The known hook names that enabled actions of `config` are triggered by.
std::vector<std::string> WantedGitHooks(
    const config::proto::v1::TorvyConfig& config);

// SetHooksPath()
//
// Writes the hook scripts (and, when a hook is wanted, the launcher they
// start) and points core.hooksPath at the hooks directory, first keeping a
// value of the repository's own configuration under kPreviousHooksPathKey.
// Returns false when it named the hooks directory already. Throws
// git::Exception.
bool SetHooksPath(GitHooksConfig& config);

// UnsetHooksPath()
//
// When core.hooksPath names the hooks directory: removes it, or puts the
// kept previous value back. Throws git::Exception.
void UnsetHooksPath(GitHooksConfig& config);

// PrintGitHooksManagedMessage()
//
// "✔ Torvy is now managing your git hooks (ADDRESS for more info)".
void PrintGitHooksManagedMessage(context::AppContext& context);

// ReplacedGitHooks()
//
// The executable hooks (samples aside) of the hooks directory git used
// before the take-over, sorted, with that directory: the hooks that stop
// running while the program manages them.
std::pair<std::filesystem::path, std::vector<std::string>> ReplacedGitHooks(
    const GitHooksConfig& config);

// Options of `git-hooks callback`, shared with its callback.
struct GitHooksCallbackOptions {
  std::string hook;
  std::vector<std::string> args;
  // Extra entries for the environment tokens of action commands.
  std::vector<std::pair<std::string, std::string>> env;
  // Leave out the actions that are not interactive.
  bool skip_non_interactive = false;
};

// Runs one command line of this program inside the process.
using GitHooksCommandEntry =
    std::function<int(context::AppContext& app, int argc, char** argv)>;

// GitHooksCallbackInternal()
//
// Runs the actions bound to the hook one after the other and returns the
// exit code of the first that fails, else 0. A repository context that
// does not load stops a push with its errors on standard error, and lets any
// other hook's operation go on after one warning line there. Throws
// UserException for an unknown hook name.
int32_t GitHooksCallbackInternal(context::AppContext& context,
                                 const GitHooksCommandEntry& entry,
                                 const GitHooksCallbackOptions& options,
                                 bool stdin_is_tty,
                                 const std::optional<std::string>& stdin_file);

// GitHooksCallback()
//
// GitHooksCallbackInternal() for callers inside the process, with the
// hook's standard input given as bytes.
int32_t GitHooksCallback(context::AppContext& context,
                         const GitHooksCommandEntry& entry,
                         const GitHooksCallbackOptions& options,
                         std::string_view stdin_bytes);

// SetupCliGitHooks()
//
// Registers `git-hooks` with `sync` and `callback`.
void SetupCliGitHooks(context::AppContext& context, CLI::App& root,
                      int& exit_code, GitHooksCommandEntry entry);

}  // namespace torvy::cli::actions
