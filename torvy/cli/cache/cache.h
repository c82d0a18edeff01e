// The `cache` commands: where the repository's cache is, and emptying or
// pruning what the program keeps outside the repository. They run in the
// command-line process and never talk to the daemon.
#pragma once

namespace CLI {
class App;
}  // namespace CLI

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::cache {

// SetupCli()
//
// Registers `cache` with `clean` and `prune`.
void SetupCli(context::AppContext& context, CLI::App& root, int& exit_code);

}  // namespace torvy::cli::cache
