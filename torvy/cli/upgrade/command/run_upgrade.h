// The body of `upgrade` once its options are parsed and its scopes
// resolved. It takes one of three roads:
//   - a dry run only lists what could be upgraded;
//   - scopes without "cli" upgrade plugins, linters, tools and runtimes in
//     this process;
//   - otherwise the program itself is upgraded first through the daemon,
//     the launcher refreshed, and the rest handed to the new version's
//     `on-upgrade`, run through the launcher, which starts the version the
//     configuration now pins. The running executable is the old version.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "torvy/cli/upgrade/client/upgrade_options.h"

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::process {
struct Options;
}  // namespace torvy::cli::process

namespace torvy::cli {

struct UpgradeState;

// RunUpgrade()
//
// Returns the exit code: the child's own on the program's road.
int RunUpgrade(context::AppContext& context,
               const std::shared_ptr<UpgradeOptions>& options,
               const std::shared_ptr<process::Options>& daemon_options);

// DryRunText()
//
// What a dry run prints for a state without errors: "Already up to date",
// or the list of upgrades and the commands to apply them.
std::string DryRunText(int color, const UpgradeState& state);

// OnUpgradeFlags()
//
// What the command hands the program's `on-upgrade`.
struct OnUpgradeFlags {
  bool cli_upgraded = false;
  std::string old_cli;
  bool ci = false;
  bool ci_progress = false;
  bool no_progress = false;
};

// OnUpgradeCommandLine()
//
// `executable` "on-upgrade" and the user's answers, filters, apply-to path
// and scopes (all but the program's when none were given), the version that
// ran before when the program was upgraded, and --print-summary.
std::vector<std::string> OnUpgradeCommandLine(
    const std::string& executable, const CommonUpgradeOptions& options,
    const OnUpgradeFlags& flags);

// InvokeOnUpgrade()
//
// Installs the launcher script and runs `on-upgrade` through it, or through
// TORVY_OVERRIDE_ON_UPGRADE_PATH when set, in the repository root with the
// program's own output. Exit codes 100 to 127 (the child refused its
// arguments) are logged; other failures leave an "Upgrade incomplete"
// report file. Returns the child's exit code.
int InvokeOnUpgrade(context::AppContext& context,
                    const CommonUpgradeOptions& options, bool cli_upgraded);

}  // namespace torvy::cli
