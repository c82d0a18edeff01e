// The seed configuration that `init` writes before the daemon chooses the
// linters: the format version, the program's version (with the release
// digests on request) and the default plugin source; and the settings
// directory's ignore file beside it.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "torvy/base/version/release.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"

namespace torvy::cli::init {

inline constexpr char kCliDocs[] = "https://docs.torvy.dev/cli";
inline constexpr char kConfigReferenceDocs[] =
    "https://docs.torvy.dev/reference/torvy-yaml";

// The release digests for --lock could not be read.
class ReleaseDigestsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SeedSettings {
  bool lock = false;
  base::ReleaseType release = base::ReleaseType::kTest;
  // The running release's "version" file in the cache; read only with
  // `lock` in staging and release builds.
  std::filesystem::path version_file;
  // Verified release information of the running version, read instead of
  // the version file when set.
  std::optional<std::string> release_info;
  std::optional<config::proto::v1::PluginConfig::Source> plugin_source;
};

// BuildSeedConfig()
//
// The seed message. With `lock`, staging and release builds take the six
// platforms' digests from the version file's "sha256" map; test and
// development builds get 64 zeros for five of them. Throws
// ReleaseDigestsError, saying which source and which platforms, when the
// release information cannot be read or lacks a digest.
config::proto::v1::TorvyConfig BuildSeedConfig(const SeedSettings& settings);

// SeedConfigText()
//
// The file's text: the two header comment lines, the message as YAML and a
// line feed.
std::string SeedConfigText(const config::proto::v1::TorvyConfig& seed);

// WriteSeedFiles()
//
// Writes `text` to `config_file`, replacing it whole, and makes
// `gitignore` hold the working area's lines, keeping any it holds already.
// Throws std::runtime_error naming the file that could not be written.
void WriteSeedFiles(const std::filesystem::path& config_file,
                    const std::string& text,
                    const std::filesystem::path& gitignore);

}  // namespace torvy::cli::init
