// `version`.
#include <CLI/CLI.hpp>

#include "torvy/base/version/release.h"
#include "torvy/cli/commands.h"

namespace torvy::cli::version {

std::string VersionText() { return base::CliVersion().ToString(); }

void SetupCli(context::AppContext&, CLI::App& root, int&) {
  // Acts the moment it is parsed: nothing after it is examined, and the
  // run's set-up (logs, usage events) never happens for it.
  root.add_subcommand("version", "output the version")
      ->parse_complete_callback(
          [] { throw CLI::CallForVersion(VersionText(), 0); });
}

}  // namespace torvy::cli::version
