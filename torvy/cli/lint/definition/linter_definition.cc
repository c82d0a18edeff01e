/*
 * Applies the `enabled` list to converted definitions, changing them in place. It has to run after
 * ConvertFromProto, whose versions, packages and command flags it overrides or extends.
 */
#include "torvy/cli/lint/definition/linter_definition.h"

#include "torvy/base/version/name_at_version.h"

namespace torvy::cli::lint {

NameAtVersion ParseNameAtVersion(std::string_view text) {
  base::NameAtVersion parsed = base::ParseNameAtVersion(text);
  return {std::move(parsed.name), std::move(parsed.version),
          parsed.exclamation};
}

void ApplyEnabledLinters(
    const std::vector<std::shared_ptr<LinterDefinition>>& definitions,
    const EnabledLinters& enabled, uint64_t default_max_file_size) {
  for (const std::shared_ptr<LinterDefinition>& definition : definitions) {
    auto entry = enabled.find(definition->name);
    if (entry == enabled.end()) continue;
    const EnabledLinter& linter = entry->second;
    definition->enabled = true;
    // An entry without a version clears the definition's as well.
    definition->version = linter.version;
    definition->pinned = linter.pinned;
    if (definition->runtime) {
      // The front entry is the main package because ConvertFromProto pushes it before the extra
      // ones.
      if (definition->package && !definition->packages.empty()) {
        definition->packages.front().version = linter.version;
      }
      definition->packages.insert(definition->packages.end(),
                                  linter.packages.begin(),
                                  linter.packages.end());
    }
    for (LinterCommand& command : definition->commands) {
      // A non-empty list decides both ways: a named command is switched on even if its definition
      // had it off, and the others are switched off.
      if (!linter.commands.empty()) {
        command.enabled = linter.commands.contains(command.name);
      }
      if (command.max_file_size == 0) {
        command.max_file_size = default_max_file_size;
      }
    }
  }
}

}  // namespace torvy::cli::lint
