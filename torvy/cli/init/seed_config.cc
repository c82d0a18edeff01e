#include "torvy/cli/init/seed_config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <exception>
#include <string>

#include "torvy/base/files/filesystem.h"
#include "torvy/base/protobuf/to_yaml.h"
#include "torvy/cli/log.h"
#include "torvy/cli/upgrade/on_upgrade/settings_gitignore.h"

namespace torvy::cli::init {
namespace {

namespace fs = std::filesystem;
using config::proto::v1::CliSha256;
using config::proto::v1::TorvyConfig;

constexpr unsigned kFileMode = 0644;
constexpr char kZeroDigest[] =
    "0000000000000000000000000000000000000000000000000000000000000000";

void SetDigest(CliSha256& digests, const std::string& platform,
               const std::string& value) {
  if (platform == "darwin_arm64") digests.set_darwin_arm64(value);
  if (platform == "darwin_x86_64") digests.set_darwin_x86_64(value);
  if (platform == "linux_x86_64") digests.set_linux_x86_64(value);
  if (platform == "linux_arm64") digests.set_linux_arm64(value);
  if (platform == "windows_x86_64") digests.set_windows_x86_64(value);
  if (platform == "mingw_x86_64") digests.set_mingw_x86_64(value);
}

void ReadReleaseDigests(const fs::path& version_file,
                        const std::optional<std::string>& release_info,
                        CliSha256& digests) {
  static const char* const kPlatforms[] = {
      "darwin_arm64", "darwin_x86_64",  "linux_x86_64",
      "linux_arm64",  "windows_x86_64", "mingw_x86_64"};
  try {
    const YAML::Node root = release_info
                                ? YAML::Load(*release_info)
                                : YAML::LoadFile(version_file.string());
    const YAML::Node sha256 = root["sha256"];
    for (const char* platform : kPlatforms) {
      const YAML::Node value = sha256[platform];
      if (!value.IsScalar()) {
        throw std::runtime_error(
            fmt::format("no sha256 for {} in {}", platform,
                        version_file.string()));
      }
      SetDigest(digests, platform, value.as<std::string>());
    }
  } catch (const std::exception& e) {
    CLI_LOG(err, "Failed to parse version file: {}", version_file.string());
    CLI_LOG(err, "{}", e.what());
    throw ReleaseDigestsError(e.what());
  }
}

}  // namespace

TorvyConfig BuildSeedConfig(const SeedSettings& settings) {
  TorvyConfig seed;
  seed.set_version("0.1");
  seed.mutable_cli()->set_version(base::CliVersion().ToString());
  if (settings.plugin_source) {
    auto* source = seed.mutable_plugins()->add_sources();
    source->set_id(settings.plugin_source->id());
    source->set_uri(settings.plugin_source->uri());
    source->set_ref(settings.plugin_source->ref());
  }
  if (settings.lock) {
    CliSha256& digests = *seed.mutable_cli()->mutable_sha256();
    if (settings.release == base::ReleaseType::kTest ||
        settings.release == base::ReleaseType::kDev) {
      for (const char* platform : {"darwin_arm64", "darwin_x86_64",
                                   "linux_x86_64", "windows_x86_64",
                                   "linux_arm64"}) {
        SetDigest(digests, platform, kZeroDigest);
      }
    } else {
      ReadReleaseDigests(settings.version_file, settings.release_info, digests);
    }
  }
  return seed;
}

std::string SeedConfigText(const TorvyConfig& seed) {
  const std::string yaml = base::ToYamlString(seed);
  CLI_LOG(debug, ".torvy/torvy.yaml seeded with:\n{}", yaml);
  return fmt::format(
      "# This file controls the behavior of Torvy: {}\n"
      "# To learn more about the format of this file, see {}\n{}\n",
      kCliDocs, kConfigReferenceDocs, yaml);
}

void WriteSeedFiles(const fs::path& config_file, const std::string& text,
                    const fs::path& gitignore) {
  try {
    base::ReplaceFileContents(config_file, text, kFileMode);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("Could not write {}: {}",
                                         config_file.string(), e.what()));
  }
  try {
    UpdateSettingsGitignore(gitignore);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("Could not write {}: {}",
                                         gitignore.string(), e.what()));
  }
}

}  // namespace torvy::cli::init
