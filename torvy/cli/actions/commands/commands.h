// The `actions` command group and the top-level `run`: list, enable and
// disable the repository's actions, run one, show its recent runs, and
// (internally) fetch pending notifications. All but `history`, which reads
// the log files itself, are clients of the daemon's actions service.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace CLI {
class App;
}  // namespace CLI

namespace torvy::cli::config {
struct Paths;
}  // namespace torvy::cli::config

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::process {
struct Options;
}  // namespace torvy::cli::process

namespace torvy::cli::actions {

// SetupCli()
//
// Registers `actions` with run, get-notifications (internal), history,
// list, enable and disable, and the top-level `run`; each body writes
// `exit_code`.
void SetupCli(context::AppContext& context, CLI::App& root, int& exit_code,
              std::shared_ptr<process::Options> daemon_options);

// DisplayPath()
//
// `path` relative to the repository root; empty for an empty path, and the
// path as it is when it lies outside the root.
std::string DisplayPath(const config::Paths& paths,
                        const std::filesystem::path& path);

}  // namespace torvy::cli::actions
