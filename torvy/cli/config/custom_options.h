// Custom command options: the `cli` section of two configuration layers, and
// the `cli.options` lists that add arguments to the program's own commands.
#pragma once

#include <filesystem>
#include <string_view>

namespace torvy::cli::config {
namespace proto::v1 {
class CommandOptionConfig;
class TorvyConfig;
}  // namespace proto::v1

// IsAllEntry()
//
// Whether the entry names the exact word "ALL" among its commands.
bool IsAllEntry(const proto::v1::CommandOptionConfig& entry);

// MergeCliSection()
//
// Merges the `cli` section of `mask` (the higher layer) with that of
// `config` (the lower layers) and leaves the result in `mask`. The options
// become the config's followed by the mask's, each list with its ALL entries
// first. A plugin layer contributes nothing but its options, and may not set
// options that name a file (see CheckPluginCommandOptions). Throws
// YamlParseException.
void MergeCliSection(proto::v1::TorvyConfig& mask,
                     proto::v1::TorvyConfig& config, bool from_plugin);

// CheckPluginCommandOptions()
//
// A plugin may not make the program write where it chooses: its options may
// not give the global options that take a file ("--output-file",
// "--log-file"). Throws YamlParseException for ".torvy/torvy.yaml" with one
// error at each such entry.
void CheckPluginCommandOptions(const proto::v1::TorvyConfig& layer);

// CheckRepositoryCommandOptions()
//
// A file inside the repository (committed or not) may give the options
// that take a file only with a path that stays inside `repo_root`: relative,
// without "..", and not through a link that leaves it (resolved from the
// working directory, where the program opens it). Throws YamlParseException
// naming `file_name` with one error at each other entry.
void CheckRepositoryCommandOptions(const proto::v1::TorvyConfig& layer,
                                   const std::filesystem::path& repo_root,
                                   std::string_view file_name);

}  // namespace torvy::cli::config
