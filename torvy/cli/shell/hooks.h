// The hook files of the five shells in the cache ("shell-hooks/NAME.rc"),
// kept in step with the running executable after every command, and the
// line in the user's start-up file that sources the detected shell's hook.
#pragma once

#include <filesystem>

#include "torvy/base/version/release.h"
#include "torvy/cli/shell/shells.h"

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::shell {

// The directory "shell-hooks" of the cache root.
std::filesystem::path HooksDir();

// EnsureStartupLine()
//
// Appends `shell`'s sourcing line for `hook_file` to its start-up file
// under `home` unless the file already holds it anywhere; creates the file
// and, for fish and elvish, its directory. Throws on file errors.
void EnsureStartupLine(const Shell& shell, const std::filesystem::path& home,
                       const std::filesystem::path& hook_file);

// InitializeHooks()
//
// Rewrites every hook file whose text differs (compared by BLAKE3; written
// whole through a rename, so a shell never sources a torn file). Then, when
// the hooks are not active in this shell (TORVY_SHELL_HOOKS_LOADED unset)
// and HOME is set, adds the sourcing line to the detected shell's start-up
// file: always with `force_rc` (`torvy shellhooks install`), otherwise only
// when `cli.shell_hooks.enforce` is set in the user's own untracked files
// in .torvy ("user.yaml", "user_torvy.yaml"); an `enforce` that only the
// repository's configuration or a plugin sets logs a hint instead, since a
// cloned repository may not edit the user's start-up files. Development
// builds do nothing. File errors are logged, not thrown; a cache root that
// cannot be found or made throws.
void InitializeHooks(const ShellSet& shells, context::AppContext& context,
                     bool force_rc);

namespace internal {
// InitializeHooks() as run by a build of `release`.
void InitializeHooks(const ShellSet& shells, context::AppContext& context,
                     bool force_rc, base::ReleaseType release);
}  // namespace internal

}  // namespace torvy::cli::shell
