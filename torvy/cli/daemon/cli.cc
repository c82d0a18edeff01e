#include "torvy/cli/daemon/cli.h"

#include <CLI/CLI.hpp>

#include "torvy/base/cli/visibility.h"
#include "torvy/cli/daemon/run.h"
#include "torvy/cli/process/options.h"

namespace torvy::cli::daemon {

void SetupCli(context::AppContext& context, CLI::App& root, int& exit_code,
              const process::Options& options,
              const LintSlotFactory& lint_factory) {
  CLI::App* daemon = root.add_subcommand("daemon", "daemon management");
  base::ApplyCliVisibility(daemon, base::CliVisibility::kExtended);
  daemon->require_subcommand(1);
  daemon
      ->add_subcommand(
          "launch",
          "start the torvy daemon in the foreground if its not already running")
      ->callback([&context, &exit_code, &options, &lint_factory] {
        Run(context, exit_code, options, lint_factory);
      });
}

}  // namespace torvy::cli::daemon
