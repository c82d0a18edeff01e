// The `daemon` command family.
#pragma once

#include "torvy/cli/daemon/lint_slot.h"

namespace CLI {
class App;
}  // namespace CLI

namespace torvy::cli::process {
struct Options;
}  // namespace torvy::cli::process

namespace torvy::cli::daemon {

// SetupCli()
//
// Adds `daemon` (alone: its status) with `launch` (the daemon itself, in the
// foreground), `start`, `status`, `shutdown` and `dump-memory-snapshot`.
// The callbacks keep references to every argument, which must outlive the
// command tree.
void SetupCli(context::AppContext& context, CLI::App& root, int& exit_code,
              process::Options& options, const LintSlotFactory& lint_factory);

}  // namespace torvy::cli::daemon
