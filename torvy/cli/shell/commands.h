// The shell family of commands: `exec`, `install` (the daemon installs the
// enabled runtimes, linters and tools, then the git hooks are synced) and
// `shell` with `detect` and `completion-script`.
#pragma once

#include <memory>

namespace CLI {
class App;
}  // namespace CLI

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::process {
struct Options;
}  // namespace torvy::cli::process

namespace torvy::cli::shell {

// SetupCli()
//
// Registers "exec", "install" and "shell" under `root`; each body writes
// `exit_code`.
void SetupCli(context::AppContext& context, CLI::App& root, int& exit_code,
              std::shared_ptr<process::Options> daemon_options);

}  // namespace torvy::cli::shell
