// The `upgrade` command: its options, the options it shares with the hidden
// `on-upgrade`, the scope resolution that turns --filter names into scopes,
// and its action, which either runs the upgrade or, with --notify, prints
// what could be upgraded as an action notification.
#pragma once

#include <memory>
#include <string>

#include "torvy/base/cli/command.h"
#include "torvy/cli/upgrade/client/upgrade_options.h"

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::process {
struct Options;
}  // namespace torvy::cli::process

namespace torvy::cli {

// SetupCliUpgrade()
//
// Registers `upgrade` on `root`; its action writes `exit_code`.
void SetupCliUpgrade(context::AppContext& context, CLI::App& root,
                     int& exit_code,
                     const std::shared_ptr<process::Options>& daemon_options);

// SetupCliUpgradeCommon()
//
// Adds to `command` the options `upgrade` and `on-upgrade` share: the
// answers (-y, -n; the last given wins), --disable, --bypass-validated,
// --apply-to, --single-player-only and --filter.
void SetupCliUpgradeCommon(context::AppContext& context,
                           const std::shared_ptr<CommonUpgradeOptions>& options,
                           base::CliCommand command);

// PathValidator()
//
// The transform of path arguments: from the current directory to the
// repository root. Throws OptionsValidator::ValidationError for a path that
// does not exist or lies outside the repository, and UserException when the
// repository is not set up.
base::CliValidator PathValidator(context::AppContext& context);

// IsUpgradeFilterName()
//
// Whether `name` is a linter, plugin source, runtime type with a definition
// or tool of the repository's configuration. Throws UserException when the
// repository is not set up.
bool IsUpgradeFilterName(context::AppContext& context, const std::string& name);

// ResolveUpgradeScopes()
//
// Sorts `filters` into the name sets by kind and, with no scope given,
// derives the scopes from them; with scopes given, throws UserException
// ("Cannot specify a linter and a non-check scope", ...) for a name whose
// kind is not among them. `include_cli` adds "cli" first.
void ResolveUpgradeScopes(context::AppContext& context,
                          CommonUpgradeOptions& options, bool include_cli);

// IsSinglePlayerRepository()
//
// The single-player check of --single-player-only, which never changes the
// exclude file. Throws UserException when the repository is not set up.
bool IsSinglePlayerRepository(context::AppContext& context);

}  // namespace torvy::cli
