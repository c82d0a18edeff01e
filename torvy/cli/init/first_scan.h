// The first scan that `init` offers at its end: one lint session over the
// whole repository with a live count of what was found, cancelled by the
// space bar, then a short summary and a hint on checking single files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "torvy/cli/tui/element.h"

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::lint::proto::v1 {
class LandingState;
}  // namespace torvy::cli::lint::proto::v1

namespace torvy::cli::process {
struct Options;
}  // namespace torvy::cli::process

namespace torvy::cli::init {

struct InitOptions;

struct ScanCounts {
  int32_t unformatted = 0;
  int32_t security = 0;
  int32_t security_with_patch = 0;
  int32_t lint = 0;
  int32_t autofixable = 0;
  // Linter runs that failed: what they would have found is unknown.
  int32_t failures = 0;
};

// Adds the issues, unformatted files and failures of `state` to `counts`.
void CountLandingState(const lint::proto::v1::LandingState& state,
                       ScanCounts& counts);

// The lines under the progress bar for the counts so far; none while
// nothing was found.
tui::Elements LiveScanLines(const ScanCounts& counts);

// BuildScanSummary()
//
// The summary lines, always styled. With `show_all` the successes are
// listed too ("no issues"; the other two only beside lint issues), unless
// a linter failed; without it nothing is returned when nothing was found.
std::vector<std::string> BuildScanSummary(const ScanCounts& counts,
                                          bool show_all);

// PrintCheckHint()
//
// "Run torvy check {file/directory} to see specific results" when `armed`.
void PrintCheckHint(context::AppContext& context, bool armed);

// MaybeRunRepoScan()
//
// Asks (unless answered by -y or -n, or output is not a terminal) whether
// to scan, and scans. Errors of the daemon and the session propagate; the
// hint is printed on the way out whenever it was armed.
void MaybeRunRepoScan(context::AppContext& context,
                      const process::Options& daemon_options,
                      const std::shared_ptr<const InitOptions>& options);

}  // namespace torvy::cli::init
