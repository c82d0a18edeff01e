// The edits that write chosen linter, tool and runtime upgrades into the
// configuration text: versions of entries of the `enabled` lists of `lint`,
// `tools` and `runtimes` move from their current to their latest version,
// new linters and tools are added to `enabled` and taken out of `disabled`,
// and the runtimes they need are listed. Every other line stays as it was.
//
// A version moves only in a whole entry whose parsed name and version are
// the ones asked for: "eslint@8.0.0" never touches "typescript-eslint@8.0.0",
// "eslint@8.0.0-beta" or a comment, and a held "eslint@8.0.0!" keeps its
// "!". The requested state holds what the client asked for; the applied
// state receives what the text now says.
//
// Each step returns the new text, or nothing when it cannot edit the text;
// an entry lacking a version the step needs, or a version that is not a
// plain word, throws std::runtime_error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "torvy/cli/upgrade/upgrade_state.h"

namespace torvy::cli::config::proto::v1 {
class TorvyConfig;
}  // namespace torvy::cli::config::proto::v1

namespace torvy::cli {

inline constexpr std::string_view kUnableToParseConfig =
    "Unable to parse torvy.yaml. Please check your config and try again.";

// ReplaceEnabledVersion()
//
// Rewrites the first entry of `section`.enabled named `name` at version
// `current` (a scalar "name@current", or the key of its map form) to
// `latest`, keeping a trailing "!" and the entry's quotes. Nothing when no
// such entry is written plainly in the text.
std::optional<std::string> ReplaceEnabledVersion(const std::string& text,
                                                 std::string_view section,
                                                 std::string_view name,
                                                 std::string_view current,
                                                 std::string_view latest);

// ReplacePackageVersion()
//
// As ReplaceEnabledVersion() for the entry `package`@`current` in the
// `packages` of the enabled entry named `owner` (at `owner_version` when
// given).
std::optional<std::string> ReplacePackageVersion(
    const std::string& text, std::string_view section, std::string_view owner,
    const std::optional<std::string>& owner_version, std::string_view package,
    std::string_view current, std::string_view latest);

// ApplyRuntimeEnables()
//
// Lists under runtimes.enabled the runtimes that `config`, with the
// requested linters and tools enabled, enables without listing them.
// Without `config` records the "linters" error kUnableToParseConfig and
// lists nothing. Throws what validating the changed configuration throws
// (`repo_root` is where its paths are checked).
std::optional<std::string> ApplyRuntimeEnables(
    const std::string& text, const UpgradeState& requested,
    UpgradeState& applied, const config::proto::v1::TorvyConfig* config,
    const std::filesystem::path& repo_root);

// ApplyLinterUpgrades()
//
// Moves the versions of the requested linter upgrades and their packages,
// then enables the requested linters (latest version, else the bare name).
std::optional<std::string> ApplyLinterUpgrades(std::string text,
                                               const UpgradeState& requested,
                                               UpgradeState& applied);

// ApplyToolUpgrades()
//
// As ApplyLinterUpgrades() for tools; entries lacking a version are skipped,
// and a tool to enable without a latest version is only taken out of
// tools.disabled.
std::optional<std::string> ApplyToolUpgrades(std::string text,
                                             const UpgradeState& requested,
                                             UpgradeState& applied);

// ApplyRuntimeUpgrades()
//
// Moves the versions of the requested runtime upgrades; entries lacking a
// version are skipped. Throws only for a version that is not a plain word.
std::string ApplyRuntimeUpgrades(std::string text,
                                 const UpgradeState& requested,
                                 UpgradeState& applied);

}  // namespace torvy::cli
