// The `tools` command group: enable, disable, install and list the
// repository's tools. The first three are clients of the daemon's tools
// service; list reads the configuration itself.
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

namespace torvy::cli::tools::commands {

// SetupCliTools()
//
// Registers "tools" with its subcommands under `root`; each body writes
// `exit_code`.
void SetupCliTools(context::AppContext& context, CLI::App& root, int& exit_code,
                   std::shared_ptr<process::Options> daemon_options);

}  // namespace torvy::cli::tools::commands
