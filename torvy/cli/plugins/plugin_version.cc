#include "torvy/cli/plugins/plugin_version.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/plugins/plugin_ref.h"

namespace torvy::cli::plugins {

std::optional<config::proto::v1::PluginConfig::Source> DefaultPluginSource(
    const LatestPluginVersionLookup& latest) {
  std::string ref;
  if (auto pinned = config::GetEnv("TORVY_PLUGIN_REF")) {
    ref = *pinned;
  } else {
    const std::optional<LatestPluginVersion> release =
        latest ? latest(kDefaultPluginsRepoUrl) : std::nullopt;
    if (!release) {
      spdlog::warn("Failed to retrieve latest version for torvy plugin");
      return std::nullopt;
    }
    ref = release->version;
    const auto version = TryParseRefAsVersion(ref);
    const auto minimum = TryParseRefAsVersion(kMinimumCompatibleRef);
    if (version && minimum && *version < *minimum) {
      ref = std::string(kMinimumCompatibleRef);
    }
  }
  config::proto::v1::PluginConfig::Source source;
  base::MergeFromYamlString(
      source, "torvy plugins repo",
      fmt::format("\n    id: {}\n    uri: {}\n    ref: {}",
                  kDefaultPluginSourceId, kDefaultPluginsRepoUrl, ref),
      base::YamlParseOptions{});
  return source;
}

}  // namespace torvy::cli::plugins
