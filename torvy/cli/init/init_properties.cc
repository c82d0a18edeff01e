#include "torvy/cli/init/init_properties.h"

#include <fmt/format.h>

#include <string>

#include "torvy/cli/upgrade/offer/builtin_actions.h"

namespace torvy::cli::init {

analytics::PropertyMap BuildInitProperties(
    const UpgradeState& state, std::chrono::steady_clock::time_point start,
    std::chrono::steady_clock::time_point end,
    const OfferedActionsResult* offered) {
  analytics::PropertyMap properties;
  // The maps are ordered by name, so a file type shared by several linters
  // keeps the count of the first.
  for (const auto& [name, entry] : state.check_enables) {
    properties.try_emplace(fmt::format("enabled_linter_{}", name),
                           entry.linter.latest.value_or("<empty>"));
    for (const auto& [type, count] : entry.file_type_counts) {
      properties.try_emplace(fmt::format("filetype_{}", type),
                             static_cast<double>(count));
    }
  }
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  properties.try_emplace(
      "command_duration_ms",
      fmt::format("{:f}", static_cast<double>(nanoseconds) / 1e6));
  if (offered != nullptr) {
    properties.try_emplace("prompt_git_hooks", offered->manage_hooks);
    for (const auto& [name, answer] : offered->actions) {
      properties.try_emplace(fmt::format("prompt_action_{}_prompt", name),
                             answer);
    }
  }
  return properties;
}

}  // namespace torvy::cli::init
