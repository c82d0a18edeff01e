// The work of `plugins add`: record one more plugin source in the
// repository's ".torvy/torvy.yaml", after loading it once so that a plugin
// that does not load is never written.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "torvy/cli/plugins/plugin_repo.h"
#include "torvy/cli/plugins/plugin_version.h"

namespace torvy::cli::config::proto::v1 {
class TorvyConfig;
}  // namespace torvy::cli::config::proto::v1

namespace torvy::cli::plugins {

// Filled by the command line.
struct AddOptions {
  // Empty without "--id"; DeriveAddId() may fill it.
  std::string id = {};
  std::string uri = {};
  std::optional<std::string> ref = {};
};

// What Add() needs of the application context.
struct AddEnvironment {
  std::filesystem::path repo_root;
  // The repository's ".torvy".
  std::filesystem::path settings_dir;
  // Against which a local uri is resolved.
  std::filesystem::path working_dir;
  // Messages go here, coloured when `color` is set.
  std::FILE* out = stdout;
  int color = 0;
  // The merged repository configuration; throws when it does not load.
  std::function<config::proto::v1::TorvyConfig()> load_config;
  // Rewrites ".torvy/torvy.yaml" with `edit` (text in, new text or nothing
  // out); false when the file could not be edited.
  using Edit = std::function<std::optional<std::string>(std::string)>;
  std::function<bool(const Edit& edit)> edit_torvy_yaml;
  // Asks a yes/no question; `default_answer` is the answer offered first.
  std::function<bool(std::string_view question, bool default_answer)>
      ask_yes_no;
  // The latest release of a code-host repository; the command binds
  // GetLatestPluginVersion() here.
  LatestPluginVersionLookup latest;
  // Replaces the choice of downloader for code-host plugins when set.
  DownloaderFactory downloader_factory;
};

// DeriveAddId()
//
// The id a uri names when "--id" is absent: its last path segment (the one
// before a trailing "/"). Empty for a uri without "/".
std::string DeriveAddId(std::string_view uri);

// Add()
//
// Validates and records the source that `options` describe; messages go to
// `env.out`. Returns 0 when the file was written, 1 after a failure it
// reports itself. Throws base::UserException when the plugin does not load,
// and lets other failures of the load leave unchanged.
int Add(const AddEnvironment& env, const AddOptions& options);

}  // namespace torvy::cli::plugins
