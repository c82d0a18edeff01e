// The hidden `on-upgrade` command, which a newly installed program runs (and
// a daily built-in action in single-player mode) to bring the repository's
// configuration up to what that version expects: plugin refs it can use,
// the default plugin and implied runtimes written out, the settings
// directory's ignore file, the plugin, linter, tool and runtime upgrades,
// the offer of the built-in actions, and the touched files formatted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/upgrade/client/upgrade_options.h"

namespace CLI {
class App;
}  // namespace CLI

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::process {
struct Options;
}  // namespace torvy::cli::process

namespace torvy::cli {

struct OnUpgradeOptions : CommonUpgradeOptions {
  // Configuration files named on the command line, relative to the root.
  std::vector<base::RelativePath> paths;
  // The version that ran the upgrade.
  std::optional<std::string> old_cli;
  // Print the summary even for a single scope.
  bool print_summary = false;
};

// SetupCliOnUpgrade()
//
// Registers the hidden `on-upgrade`; its callback writes `exit_code`.
void SetupCliOnUpgrade(context::AppContext& context, CLI::App& root,
                       int& exit_code,
                       std::shared_ptr<process::Options> daemon_options);

// OnUpgrade()
//
// The command's run; returns its exit code: 0 when every step succeeded or
// single-player mode made it a no-op, 1 when a step failed. Throws what
// escapes to the top-level handler (exit code 2).
int OnUpgrade(context::AppContext& context,
              const std::shared_ptr<OnUpgradeOptions>& options,
              const std::shared_ptr<process::Options>& daemon_options);

}  // namespace torvy::cli
