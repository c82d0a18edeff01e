// One complete upgrade exchange with the daemon: ask what can be upgraded,
// stop on discovery errors, ask the user about newly detected linters and
// tools, send the chosen upgrades to be written into the configuration, and
// check what the daemon reports back.
#pragma once

#include <memory>
#include <stdexcept>
#include <string_view>

#include "torvy/cli/upgrade/client/upgrade_options.h"

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::process {
struct Options;
}  // namespace torvy::cli::process

namespace torvy::cli::upgrade::proto::v1 {
class UpgradeResult;
}  // namespace torvy::cli::upgrade::proto::v1

namespace torvy::cli {

struct UpgradeState;

// A failed upgrade; the message is the complete text to show the user.
class UpgradeErrorsException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// HoldsUpgradeErrors()
//
// Whether `state` holds an error of any kind, the program's included.
bool HoldsUpgradeErrors(const UpgradeState& state);

// Where a newly detected linter or tool stands after the decision.
enum class NewComponentsAnswer {
  // Enable what was found.
  kEnable,
  // Enable none of the new linters and tools.
  kSkip,
  // Ask on the terminal.
  kAsk,
};

// DecideNewComponents()
//
// The decision without asking: yes to all (or a linter named in the
// options) enables, no to all skips, an interactive terminal asks, anything
// else skips.
NewComponentsAnswer DecideNewComponents(const ClientUpgradeOptions& options,
                                        bool interactive);

// PromptAndApplyUpgrades()
//
// Queries with `title`, asks about new linters and tools, applies the rest
// through the daemon and merges the daemon's result into `result`. Throws
// UpgradeErrorsException with the text to show for errors found while
// getting or applying and for a configuration the daemon did not write;
// daemon and connection failures pass through unchanged.
void PromptAndApplyUpgrades(
    context::AppContext& context,
    const std::shared_ptr<const ClientUpgradeOptions>& options,
    const std::shared_ptr<const process::Options>& daemon_options,
    upgrade::proto::v1::UpgradeResult& result, std::string_view title);

}  // namespace torvy::cli
