/*
 * Adjusts the plugin sources of a parsed configuration in place, in two independent passes: one
 * raises old refs of the default repository, the other inserts that repository when its id is
 * missing. Both first consult the same environment variable and leave the configuration untouched
 * when it asks for a bypass.
 */
#include "torvy/cli/plugins/plugin_ref.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "torvy/base/protobuf/yaml_position.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"

namespace torvy::cli::plugins {
namespace {

// Read on each call and not cached, so a change of the environment takes effect at once. The
// comparison is exact and case-sensitive.
bool ConstraintBypassed() {
  const char* value = std::getenv("TORVY_PLUGIN_REF_CONSTRAINT");
  if (value == nullptr || value != kPluginRefConstraintBypass) return false;
  spdlog::info("Bypassing plugin ref constraints");
  return true;
}

}  // namespace

std::optional<base::Version> TryParseRefAsVersion(std::string_view ref) {
  std::string text(ref);
  std::erase(text, 'v');
  return base::Version::TryParse(text);
}

void ConstrainPluginSourceRefs(config::proto::v1::TorvyConfig& config) {
  if (ConstraintBypassed()) return;
  // Parsed once. The dereference needs kMinimumCompatibleRef to be a full version: "v1.2.1"
  // parses, a partial "v2" would give nothing.
  static const base::Version minimum =
      *TryParseRefAsVersion(kMinimumCompatibleRef);
  for (auto& source : *config.mutable_plugins()->mutable_sources()) {
    // Only the exact default URL: a fork or a differently written address is
    // the user's own choice.
    if (source.uri() != kDefaultPluginsRepoUrl) continue;
    const std::optional<base::Version> version =
        TryParseRefAsVersion(source.ref());
    // A branch or commit cannot be ordered against the minimum and stays. A pre-release sorts
    // below its release, so v1.2.1-rc.1 is raised while v1.2.1 is not.
    if (!version || *version >= minimum) continue;
    spdlog::info(
        "Implicitly replacing plugin {} ref {} with minimum compatible {}",
        source.id(), source.ref(), kMinimumCompatibleRef);
    // Must come before set_ref(), which overwrites the requested value.
    source.set_original_ref(source.ref());
    source.set_ref(std::string(kMinimumCompatibleRef));
  }
}

void ImplicitlyLoadPlugin(config::proto::v1::TorvyConfig& config) {
  if (ConstraintBypassed()) return;
  auto* sources = config.mutable_plugins()->mutable_sources();
  // The id alone decides; a fork under this id counts, whatever its uri.
  if (std::any_of(sources->begin(), sources->end(), [](const auto& source) {
        return source.id() == kDefaultPluginSourceId;
      })) {
    return;
  }
  spdlog::info(
      "Torvy repository not found in plugins, adding id: '{}', uri: '{}', "
      "ref: '{}'",
      kDefaultPluginSourceId, kDefaultPluginsRepoUrl, kMinimumCompatibleRef);
  // Positions are kept per index in the parent, so they move with the
  // entries: the implicit source has none.
  const google::protobuf::FieldDescriptor* field =
      config::proto::v1::PluginConfig::descriptor()->FindFieldByNumber(
          config::proto::v1::PluginConfig::kSourcesFieldNumber);
  std::vector<base::YamlPosition> positions =
      base::GetRepeatedFieldPositions(config.plugins(), field);
  positions.insert(positions.begin(),
                   base::YamlPosition::Error("implicit plugin source"));
  auto* added = sources->Add();
  added->set_id(std::string(kDefaultPluginSourceId));
  added->set_uri(std::string(kDefaultPluginsRepoUrl));
  added->set_ref(std::string(kMinimumCompatibleRef));
  added->set_implicit(true);
  // Add() can only append, so the new entry is moved forward one swap at a time, which keeps the
  // others in order: [a, b, new], [a, new, b], [new, a, b].
  for (int i = sources->size() - 1; i > 0; --i) sources->SwapElements(i, i - 1);
  base::StoreRepeatedPositions(config.mutable_plugins(), positions, field);
}

}  // namespace torvy::cli::plugins
