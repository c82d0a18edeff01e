// The upgrades of everything but the program itself, and the formatting of
// the configuration files an upgrade touched. `upgrade` runs them for a
// scope without "cli"; the new program's `on-upgrade` runs them after the
// program was upgraded.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/upgrade/client/upgrade_options.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::process {
struct Options;
}  // namespace torvy::cli::process

namespace torvy::cli {

struct UpgradeState;

// NonCliUpgrades()
//
// Upgrades the plugins ("Checking for plugins upgrades"), then linters,
// tools and runtimes ("Checking for tool upgrades") of the scopes in
// `options`, each through PromptAndApplyUpgrades(), then lists the tools
// enabled only as dependencies. Returns true when a step failed: the error
// text of a failed exchange is printed and the later steps do not run.
// Fills `state` with what was applied only on success.
bool NonCliUpgrades(
    context::AppContext& context,
    const std::shared_ptr<const ClientUpgradeOptions>& options,
    const std::shared_ptr<const process::Options>& daemon_options,
    UpgradeState& state);

// FormatConfigs()
//
// Formats exactly `files` through a lint session of the daemon
// (user agent "cli/on-upgrade"), behind a progress display. Daemon and
// session failures pass through.
void FormatConfigs(
    context::AppContext& context, const std::vector<base::RelativePath>& files,
    const std::shared_ptr<const process::Options>& daemon_options);

// The same through the daemon on `channel`, in a lint session whose user
// agent is `user_agent`.
void FormatConfigs(context::AppContext& context,
                   const std::shared_ptr<grpc::Channel>& channel,
                   const std::vector<base::RelativePath>& files,
                   std::string_view user_agent);

}  // namespace torvy::cli
