// Merging the `lint` section of two configuration layers: linter definitions
// refined field by field and command by command, file types, comment
// formats, exported configurations and the many lists and values. Also
// enforces the format's placement rules for definitions and exported
// configurations.
#pragma once

namespace torvy::cli::config {
namespace proto::v1 {
class TorvyConfig;
}  // namespace proto::v1

// MergeLintDownloadsAndSharedConfigs()
//
// The lint section's downloads (by name) and shared configurations (by
// file), merged into `mask` (the higher layer) from `config`. Runs before
// the root downloads are merged.
void MergeLintDownloadsAndSharedConfigs(proto::v1::TorvyConfig& mask,
                                        proto::v1::TorvyConfig& config);

// MergeLintSection()
//
// Everything else of the lint section, left in `mask`; `config` is scratch.
// Throws UserException when `config` still holds definitions under the
// older key `linters`, and YamlParseException for ".torvy/torvy.yaml" when
// `mask` defines a linter name twice or carries an exported configuration
// that no plugin supplied.
void MergeLintSection(proto::v1::TorvyConfig& mask,
                      proto::v1::TorvyConfig& config);

}  // namespace torvy::cli::config
