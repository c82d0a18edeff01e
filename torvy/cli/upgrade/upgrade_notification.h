// The action output of `upgrade --notify`: one "torvy-upgrade" notification
// that says what can be upgraded and offers the commands, or the deletion
// of that notification when nothing can.
#pragma once

#include <string>

#include "torvy/cli/upgrade/upgrade_state.h"

namespace torvy::cli {

// BuildUpgradeNotification()
//
// The YAML text of the action output for `state`. Only the upgrades count;
// errors do not. `delete_check_upgrade` also asks to delete the
// "torvy-check-upgrade" notification. A program entry without a latest
// version throws std::bad_optional_access.
[[nodiscard]] std::string BuildUpgradeNotification(int color,
                                                   const UpgradeState& state,
                                                   bool delete_check_upgrade);

}  // namespace torvy::cli
