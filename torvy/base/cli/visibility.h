// Which levelled subcommands and flags the help lists, and which internal
// subcommands can be run, chosen by TORVY_CLI_VISIBILITY.
#pragma once

#include "torvy/base/cli/command.h"

namespace torvy::base {

// Visibility levels in increasing order; a subcommand of level L is listed
// when the current level is at least L.
enum class CliVisibility {
  kRelease = 0,
  kExtended = 1,
  kPreview = 2,
  kHidden = 3,
  kInternal = 4,
};

// GetCliVisibility()
//
// The current level: read from TORVY_CLI_VISIBILITY on the first call and
// fixed for the life of the process. Unset or empty gives kExtended; a value
// that names no level gives kRelease.
CliVisibility GetCliVisibility();

// ApplyCliVisibility()
//
// Puts a subcommand of `level` (kExtended to kInternal) under its help
// heading, or hides it when the current level is lower. Internal
// subcommands are also disabled below kInternal, so they cannot be run.
void ApplyCliVisibility(CLI::App* command, CliVisibility level);
void ApplyCliVisibility(CliCommand command, CliVisibility level);

// ApplyCliVisibility()
//
// Lists a flag not meant for ordinary use under "hidden flags" from level
// kHidden on, and hides it below.
void ApplyCliVisibility(CLI::Option* option);
void ApplyCliVisibility(CliOption option);

namespace detail {
// The level a value of TORVY_CLI_VISIBILITY names; null means unset.
CliVisibility ParseCliVisibility(const char* value);
// As the public functions, against an explicit current level.
void ApplyCliVisibility(CLI::App* command, CliVisibility level,
                        CliVisibility current);
void ApplyCliVisibility(CLI::Option* option, CliVisibility current);
}  // namespace detail

}  // namespace torvy::base
