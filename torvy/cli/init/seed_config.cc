#include "torvy/cli/init/seed_config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include <exception>
#include <string>
#include <vector>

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
  static const char* const kPlatforms[] = {"darwin_arm64",   "darwin_x86_64",
                                           "linux_x86_64",   "linux_arm64",
                                           "windows_x86_64", "mingw_x86_64"};
  // The launcher's copy may have been edited; the signed one was not.
  const std::string source = release_info
                                 ? std::string("the signed release information")
                                 : version_file.string();
  const std::string hint = release_info
                               ? std::string()
                               : fmt::format(
                                     "; deleting {} may resolve the issue if "
                                     "you've modified it",
                                     version_file.parent_path().string());
  YAML::Node root;
  try {
    root = YAML::Load(release_info ? *release_info
                                   : base::ReadRegularFile(version_file));
  } catch (const std::exception& e) {
    CLI_LOG(err, "Failed to parse version file: {}: {}", source, e.what());
    throw ReleaseDigestsError(
        fmt::format("{} cannot be read: {}{}", source, e.what(), hint));
  }
  const YAML::Node sha256 = root.IsMap() ? root["sha256"] : YAML::Node();
  std::vector<std::string> missing;
  for (const char* platform : kPlatforms) {
    const YAML::Node value =
        sha256 && sha256.IsMap() ? sha256[platform] : YAML::Node();
    if (!value || !value.IsScalar()) {
      missing.push_back(platform);
      continue;
    }
    SetDigest(digests, platform, value.as<std::string>());
  }
  if (!missing.empty()) {
    CLI_LOG(err, "No release digests for {} in {}", fmt::join(missing, ", "),
            source);
    throw ReleaseDigestsError(fmt::format("{} has no sha256 for {}{}", source,
                                          fmt::join(missing, ", "), hint));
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
      for (const char* platform :
           {"darwin_arm64", "darwin_x86_64", "linux_x86_64", "windows_x86_64",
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
    throw std::runtime_error(
        fmt::format("Could not write {}: {}", config_file.string(), e.what()));
  }
  try {
    UpdateSettingsGitignore(gitignore);
  } catch (const std::exception& e) {
    throw std::runtime_error(
        fmt::format("Could not write {}: {}", gitignore.string(), e.what()));
  }
}

}  // namespace torvy::cli::init
