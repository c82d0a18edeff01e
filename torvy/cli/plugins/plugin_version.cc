/*
 * Resolves which release of a plugin repository to use and builds the default plugin source from
 * it. A look-up runs in two stages: the code host names the latest release, then a PluginRepo
 * loads the plugin at that ref to read its required program version. A failure in either stage
 * that is caught here becomes an empty result plus a reason. DefaultPluginSource() takes its
 * look-up as a function, so its choice of ref does not depend on the network.
 */
#include "torvy/cli/plugins/plugin_version.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/github/code_host.h"
#include "torvy/cli/plugins/plugin_ref.h"
#include "torvy/cli/plugins/plugin_repo.h"
#include "torvy/cli/releases/release_lookup.h"

namespace torvy::cli::plugins {

std::optional<LatestPluginVersion> LookUpLatestPluginVersion(
    GetReleaseRunner& runner, const std::filesystem::path& repo_root,
    std::string_view uri, std::string& failure,
    const DownloaderFactory& downloads) {
  // Cleared first so that a string reused from an earlier call cannot make the early return below,
  // which sets no reason, look like a failure.
  failure.clear();
  std::string owner, name, rest;
  // Releases are known only of projects on the code host.
  if (!github::ParseGitHubRepo(uri, runner.code_host().domain, owner, name,
                               rest)) {
    spdlog::debug("{} is not on the code host: no release to look up", uri);
    return std::nullopt;
  }
  std::string latest;
  // As TryGetLatestVersion(): other errors are the program's and leave.
  try {
    latest = GetLatestVersion(std::string(uri), runner);
  } catch (const github::GitHubException& e) {
    spdlog::warn("{}", e.what());
    failure = e.what();
    // Stops before any plugin is loaded, since without a release there is no ref to load.
    return std::nullopt;
  } catch (const nlohmann::json::out_of_range& e) {
    spdlog::warn("Error parsing the github returned contents. {}", e.what());
    failure = fmt::format("the code host's answer lacks {}", e.what());
    return std::nullopt;
  }
  PluginSourceSpec spec;
  spec.uri = std::string(uri);
  // Copied, not moved: `latest` is still needed for the result and for the failure text after
  // `spec` has been given away.
  spec.ref = latest;
  try {
    // No settings directory: nothing is linked, and the empty id passes.
    PluginRepo repo(std::nullopt, repo_root, std::move(spec));
    repo.set_downloader_factory(downloads);
    // An empty program version reads a plugin whatever it requires; the
    // caller decides about the range.
    const auto layer = repo.Load("", {}, true);
    return LatestPluginVersion{latest, layer.required_torvy_version()};
  } catch (const std::exception& e) {
    spdlog::debug("Encountered exception while loading {} at {}:\n{}", uri,
                  latest, e.what());
    failure =
        fmt::format("its release {} could not be read: {}", latest, e.what());
    return std::nullopt;
  }
}

std::optional<LatestPluginVersion> GetLatestPluginVersion(
    GetReleaseRunner& runner, const std::filesystem::path& repo_root,
    std::string_view uri, const DownloaderFactory& downloads) {
  // The reason is dropped here; callers that need to show it use LookUpLatestPluginVersion().
  std::string failure;
  return LookUpLatestPluginVersion(runner, repo_root, uri, failure, downloads);
}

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
    // Raises only refs that parse as versions: with a minimum of v1.2.1, v1.1.0 becomes v1.2.1,
    // while a branch name such as main has no order and is kept.
    if (version && minimum && *version < *minimum) {
      ref = std::string(kMinimumCompatibleRef);
    }
  }
  // Fields are set, not pasted into YAML text: the ref comes from the
  // environment or the network and must stay one value.
  config::proto::v1::PluginConfig::Source source;
  source.set_id(std::string(kDefaultPluginSourceId));
  source.set_uri(std::string(kDefaultPluginsRepoUrl));
  source.set_ref(std::move(ref));
  return source;
}

std::optional<config::proto::v1::PluginConfig::Source> DefaultPluginSource(
    GetReleaseRunner& runner, const std::filesystem::path& repo_root) {
  // Capturing by reference works because the look-up is called, if at all, before this function
  // returns.
  return DefaultPluginSource(
      [&runner,
       &repo_root](std::string_view uri) -> std::optional<LatestPluginVersion> {
        return GetLatestPluginVersion(runner, repo_root, uri);
      });
}

}  // namespace torvy::cli::plugins
