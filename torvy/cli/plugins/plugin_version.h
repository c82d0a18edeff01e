// Which release of a plugin repository a new configuration should name.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "torvy/cli/config/proto/v1/plugins.pb.h"
#include "torvy/cli/plugins/plugin_repo.h"

namespace torvy::cli {
class GetReleaseRunner;
}  // namespace torvy::cli

namespace torvy::cli::plugins {

struct LatestPluginVersion {
  // The release's ref, e.g. "v1.2.3".
  std::string version;
  // The program-version range the plugin requires there; empty for none.
  std::string required_torvy_version;
};

// Finds the latest release of the repository at `uri`; nothing when unknown.
using LatestPluginVersionLookup =
    std::function<std::optional<LatestPluginVersion>(std::string_view uri)>;

// GetLatestPluginVersion()
//
// The latest release of the plugin repository at `uri` (TryGetLatestVersion
// through `runner`), with the program-version range its configuration
// requires there. The release is fetched into the plugin cache, through
// `downloads`, to read that. Nothing when no release is known or the plugin
// there does not load (logged at debug).
std::optional<LatestPluginVersion> GetLatestPluginVersion(
    GetReleaseRunner& runner, const std::filesystem::path& repo_root,
    std::string_view uri,
    const DownloaderFactory& downloads = net::CreateDownloader);

// LookUpLatestPluginVersion()
//
// GetLatestPluginVersion() that says why it found nothing: `failure` holds
// the reason when the look-up or the release's load failed, and is empty
// when there was nothing to look up (a plugin that is not on the code
// host).
std::optional<LatestPluginVersion> LookUpLatestPluginVersion(
    GetReleaseRunner& runner, const std::filesystem::path& repo_root,
    std::string_view uri, std::string& failure,
    const DownloaderFactory& downloads = net::CreateDownloader);

// DefaultPluginSource()
//
// The default plugins repository's source: at TORVY_PLUGIN_REF when set
// (unchanged), else at the latest release from `latest`, raised to the
// minimum compatible ref. Nothing when no release is known.
std::optional<config::proto::v1::PluginConfig::Source> DefaultPluginSource(
    const LatestPluginVersionLookup& latest);

// DefaultPluginSource() with the latest release from GetLatestPluginVersion().
std::optional<config::proto::v1::PluginConfig::Source> DefaultPluginSource(
    GetReleaseRunner& runner, const std::filesystem::path& repo_root);

}  // namespace torvy::cli::plugins
