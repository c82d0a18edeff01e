// Turning what the merged configuration only implies into entries of the
// repository's file: tools enabled only as dependencies, runtimes enabled
// only through their definitions, and the default plugin source. Each is
// one text edit that leaves every other line of the file as it was.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::config::proto::v1 {
class PluginConfig_Source;
class TorvyConfig;
}  // namespace torvy::cli::config::proto::v1

namespace torvy::cli::upgrade::proto::v1 {
class UpgradeResult;
}  // namespace torvy::cli::upgrade::proto::v1

namespace torvy::cli {

// FindImplicitDependencyTools()
//
// The name and known good version of every tool definition enabled only as
// a dependency of something else, in definition order.
std::vector<std::pair<std::string, std::string>> FindImplicitDependencyTools(
    const config::proto::v1::TorvyConfig& config);

// UpgradeTargetFile()
//
// `apply_to` under the repository root when given, else .torvy/torvy.yaml.
std::filesystem::path UpgradeTargetFile(
    const context::AppContext& context,
    const std::optional<std::filesystem::path>& apply_to);

// AddEnabledEntries()
//
// The edit that appends `entries` to the sequence at `section` -> enabled:
// `text` unchanged for no entries, nothing when the list cannot be edited.
std::optional<std::string> AddEnabledEntries(
    const std::string& text, const std::string& section,
    const std::vector<std::string>& entries);

// MakeToolDependenciesExplicit()
//
// Lists the tools enabled only as dependencies under tools -> enabled of the
// target file and records them as tool enables of `result`. True when the
// file was written (also unchanged, for no such tool). Loading the
// configuration may throw.
bool MakeToolDependenciesExplicit(
    context::AppContext& context, upgrade::proto::v1::UpgradeResult& result,
    const std::optional<std::filesystem::path>& apply_to);

// MakeRuntimesExplicit()
//
// Lists the runtimes enabled only through their definitions (git-bash
// never) under runtimes -> enabled of the target file. True when the file
// was written. Loading the configuration may throw.
bool MakeRuntimesExplicit(context::AppContext& context,
                          const std::optional<std::filesystem::path>& apply_to);

// PluginSourceEdit()
//
// The edit of MakePluginExplicit(): `text` unchanged when there is no
// default source or it is already declared, else the source as a new item
// of plugins -> sources; nothing when that list cannot be edited.
std::optional<std::string> PluginSourceEdit(
    const std::string& text, bool declared,
    const std::optional<config::proto::v1::PluginConfig_Source>& source);

// DeclaresPluginSource()
//
// Whether a source with `id` that is not implicit is in plugins -> sources.
bool DeclaresPluginSource(const config::proto::v1::TorvyConfig& config,
                          const std::string& id);

// MakePluginExplicit()
//
// Writes the default plugin source (at its latest release) into
// .torvy/torvy.yaml unless a source of its id is declared there. True when
// the file was written.
bool MakePluginExplicit(context::AppContext& context);

}  // namespace torvy::cli
