// Merging one configuration layer into the composite that the loader builds
// from the built-in defaults, each plugin, `.torvy/torvy.yaml` and the
// per-repository user file, lowest first. Each section has its own rule; the
// recorded YAML positions travel with the merged values, so errors found
// after the merge still name the layer's file, line and column.
#pragma once

#include <memory>

namespace torvy::cli::config {
namespace proto::v1 {
class TorvyConfig;
class UserConfig;
}  // namespace proto::v1

// MergeIntoMaskFromConfig()
//
// Merges `mask` (the next, higher layer) with `config` (the layers below it)
// and leaves the result in `mask`; `config` is scratch afterwards. Only the
// `daemon` section of `user_config` (may be null) is read; it wins over
// every layer. Throws UserException and YamlParseException (for
// ".torvy/torvy.yaml") for breaches of the format's placement rules; both
// messages are then partly merged.
void MergeIntoMaskFromConfig(
    proto::v1::TorvyConfig& mask, proto::v1::TorvyConfig& config,
    const std::shared_ptr<const proto::v1::UserConfig>& user_config,
    bool from_plugin);

}  // namespace torvy::cli::config
