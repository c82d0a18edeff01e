// The `init` command: sets a repository up in one run. It writes the seed
// configuration, lets the daemon choose and enable the linters that the
// repository's files call for, comments and formats the configuration,
// offers the built-in actions and a first scan, and reports the run.
// "--vscode" is the editor's silent variant in single-player mode.
#pragma once

#include <memory>
#include <string>

namespace CLI {
class App;
}  // namespace CLI

namespace torvy::base {
class OptionsValidator;
}  // namespace torvy::base

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::process {
struct Options;
}  // namespace torvy::cli::process

namespace torvy::cli {

// SetupCliInit()
//
// Registers `init` with its options, the two exclusions in `validator` and
// its final callback, which sets `exit_code`.
void SetupCliInit(context::AppContext& context, CLI::App& root, int& exit_code,
                  std::shared_ptr<process::Options> daemon_options,
                  const std::string& command_line,
                  base::OptionsValidator& validator);

}  // namespace torvy::cli
