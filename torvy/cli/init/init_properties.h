// The properties of the usage event that `init` sends at its end.
#pragma once

#include <chrono>
#include <optional>

#include "torvy/cli/analytics/analytics.h"
#include "torvy/cli/upgrade/upgrade_state.h"

namespace torvy::cli {
struct OfferedActionsResult;
}  // namespace torvy::cli

namespace torvy::cli::init {

// BuildInitProperties()
//
// "enabled_linter_<name>" (the version, or "<empty>") and
// "filetype_<type>" (the file count of the first linter in name order that
// has the type) for each enabled linter; "command_duration_ms", the
// milliseconds from `start` to `end` as "%f" text; and with `offered`,
// "prompt_git_hooks" and "prompt_action_<name>_prompt" for each answer.
// A key keeps the first value written to it.
analytics::PropertyMap BuildInitProperties(
    const UpgradeState& state, std::chrono::steady_clock::time_point start,
    std::chrono::steady_clock::time_point end,
    const OfferedActionsResult* offered);

}  // namespace torvy::cli::init
