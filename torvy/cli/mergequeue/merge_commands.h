// The `merge` command family: submitting a pull request to the backend's
// merge queue, its status, cancelling it, pausing and resuming the queue.
// Each command talks to one of the backend's two interfaces: the older
// queue API or the merge API, chosen by IsMergeGraphEnabled().
//
// SetupCli() (declared in torvy/cli/commands.h) registers the commands.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::mergequeue {

// A pull request given on the command line: a branch name (index 0) or a
// pull-request number (index 1).
using PrTarget = std::variant<std::string, uint32_t>;

// ParsePrNumber()
//
// "42" and "#42" give the number 42; anything else ("042", "#0",
// "feature/login") is kept as text. Throws base::UserException for a number
// above 2147483647.
PrTarget ParsePrNumber(const std::string& text);

// IsMergeGraphEnabled()
//
// Whether the merge API serves this repository: the configuration's
// merge.service when it names one, else false when telemetry is off, else
// the feature flag "enableCliMergeGraph" (false without an answer). Throws
// base::UserException when the repository is not set up.
bool IsMergeGraphEnabled(context::AppContext& context);

}  // namespace torvy::cli::mergequeue
