// `torvy shell-hooks SHELL`, which the hook scripts run before each prompt:
// it prints the statements that load the repository's tool directories
// onto PATH on entering a repository, swap them on moving to another and
// take them off on leaving; and `torvy shellhooks install`, which hooks the
// user's start-up file. shell-hooks runs at every prompt, so it reads only
// the repository's own .torvy/torvy.yaml and ends while the command line is
// parsed: no log file, no daemon, no analytics.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "torvy/cli/shell/shells.h"

namespace CLI {
class App;
}  // namespace CLI

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::shell_hooks {

// ToolsDirList()
//
// The directories that the repository at `root` puts on PATH, joined by
// ":": the `cli.shell_hooks.path_add` entries of .torvy/torvy.yaml and then
// of the user's layer (user_torvy.yaml, else user.yaml) with "${workspace}"
// replaced by `root`, the last entry first, then `tools_dir` when given.
// A file git does not track is the user's own and counts whole. A committed
// one counts only for torvy.yaml, once `torvy shellhooks allow` approved
// its very entries, and then only for directories inside `tools_dir`. An
// entry that is not an absolute path, or holds ":" or a line break, is
// skipped; an unreadable file or an entry that is not a scalar ends that
// file's list there. All of it is reported on `err`.
std::string ToolsDirList(const std::filesystem::path& root,
                         const std::optional<std::filesystem::path>& tools_dir,
                         std::FILE* err);

// RepositoryToolsDir()
//
// `root`/.torvy/tools when it is the working area's link into the cache
// (a committed directory or any other link there is not trusted); nothing
// otherwise.
std::optional<std::filesystem::path> RepositoryToolsDir(
    const std::filesystem::path& root);

// What one run hands to the shell.
struct Transition {
  // "torvy: loading environment" and the like; empty when nothing changes.
  std::string message;
  shell::VariableChanges changes;
};

// ComputeTransition()
//
// The move from the shell's state (`path`, and `loaded`, the list that the
// last run added) to the repository's list `wanted`. `in_repository` says
// whether the root holds ".torvy".
Transition ComputeTransition(const std::string& path, const std::string& loaded,
                             const std::string& wanted, bool in_repository);

// SetupCli()
//
// Registers "shell-hooks" and "shellhooks" with "install" and "allow" under
// `root`.
void SetupCli(context::AppContext& context, CLI::App& root, int& exit_code);

}  // namespace torvy::cli::shell_hooks
