// The daemon itself: `daemon launch` runs it in the repository it serves,
// one per repository, until it is idle or asked to stop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "torvy/cli/daemon/lint_slot.h"

namespace torvy::cli::config {
struct Paths;
}  // namespace torvy::cli::config

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::process {
struct Options;
}  // namespace torvy::cli::process

namespace torvy::cli::daemon {

// Unless the repository's configuration says otherwise: 3 hours.
inline constexpr int64_t kDefaultIdleTimeoutSeconds = 10800;

// IdleTimeoutSeconds()
//
// The idle timeout of the configuration's `daemon.idle_timeout` text, in
// whole seconds: the default without a text or for one that does not parse
// (logged), 0 for a negative one (logged), the largest value for "inf".
int64_t IdleTimeoutSeconds(const std::optional<std::string>& configured);

// Where the daemon records the process groups of the tools it runs.
std::filesystem::path GroupRecordDir(const config::Paths& paths);

// EndLeftOverGroups()
//
// Ends the tools' process groups a daemon of `paths` left running (killed,
// or stopped while they ran); logs how many. Call while no daemon runs.
void EndLeftOverGroups(const config::Paths& paths);

// Run()
//
// Runs the daemon of the context's repository in this process: takes the
// lock of "server.lock" (another holder: prints "Daemon is already running"
// and returns), records its pid, serves until stopped and tears down.
// `lint_factory` builds the lint service (may be empty). Sets `exit_code`
// to 0; failures throw.
void Run(context::AppContext& context, int& exit_code,
         const process::Options& options, const LintSlotFactory& lint_factory);

}  // namespace torvy::cli::daemon
