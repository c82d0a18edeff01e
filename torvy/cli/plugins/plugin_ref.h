// The rules that keep a configuration's plugin sources usable by this build:
// the default plugins repository is always present, and never at a ref older
// than this program understands.
#pragma once

#include <optional>
#include <string_view>

#include "torvy/base/version/version.h"

namespace torvy::cli::config::proto::v1 {
class TorvyConfig;
}  // namespace torvy::cli::config::proto::v1

namespace torvy::cli::plugins {

// The maker's public plugins repository.
inline constexpr std::string_view kDefaultPluginsRepoUrl =
    "https://github.com/torvy-io/plugins";
inline constexpr std::string_view kDefaultPluginSourceId = "torvy";
// The oldest default-plugins ref this build works with.
inline constexpr std::string_view kMinimumCompatibleRef = "v1.2.1";
// TORVY_PLUGIN_REF_CONSTRAINT set to this turns both rules off.
inline constexpr std::string_view kPluginRefConstraintBypass = "bypass";

// TryParseRefAsVersion()
//
// Reads a ref such as "v1.4.0" as a version; every lowercase "v" is dropped
// first. Nothing for branch names, commits and partial versions ("v2").
std::optional<base::Version> TryParseRefAsVersion(std::string_view ref);

// ConstrainPluginSourceRefs()
//
// Raises a ref of the default plugins repository below the minimum to the
// minimum, keeping the requested ref in `original_ref`. Makes sure `config`
// has a plugins section.
void ConstrainPluginSourceRefs(config::proto::v1::TorvyConfig& config);

// ImplicitlyLoadPlugin()
//
// Puts the default plugins repository first in `config`'s sources, marked
// implicit, unless a source already has its id.
void ImplicitlyLoadPlugin(config::proto::v1::TorvyConfig& config);

}  // namespace torvy::cli::plugins
