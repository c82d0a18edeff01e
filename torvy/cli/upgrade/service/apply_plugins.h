// The edits of the plugin sources under plugins.sources: moving a source
// from its current ref to the chosen release, and raising the default
// plugins repository to the oldest ref this build works with. Each rewrites
// the source's "ref" value (and comment lines of its entry that mention the
// ref) and nothing else.
#pragma once

#include <optional>
#include <string>

#include "torvy/cli/upgrade/upgrade_state.h"

namespace torvy::cli {

// ApplyPluginUpgrades()
//
// Moves each source whose id and ref match a requested upgrade to its
// latest ref and records it in `applied`; a source not found is logged and
// skipped. Throws std::runtime_error for an upgrade lacking a version it
// needs, or a ref that is not a plain word.
std::string ApplyPluginUpgrades(
    std::string text,
    const UpgradeState::Map<UpgradeState::UpgradeEntry>& requested,
    UpgradeState::Map<UpgradeState::UpgradeEntry>& applied);

// ApplyMinimumPluginRefPatch()
//
// The text with the first source of the default plugins repository whose
// ref is a version below the minimum ref raised to it; nothing when no
// source needs the raise.
std::optional<std::string> ApplyMinimumPluginRefPatch(const std::string& text);

}  // namespace torvy::cli
