// One plugin source turned into a directory on disk. A remote source is
// checked out once into the per-user plugin cache, shared by every
// repository that names the same uri, ref, id and import setting.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "torvy/base/process/execution_result.h"
#include "torvy/base/protobuf/yaml_position.h"

namespace torvy::cli::config::proto::v1 {
class PluginConfig_Source;
}  // namespace torvy::cli::config::proto::v1

namespace torvy::cli::plugins {

// A plain copy of one `plugins.sources` element.
struct PluginSourceSpec {
  std::string id;
  std::string uri;
  std::string ref;
  bool import_to_global = true;
  std::filesystem::path local;
  // Where the source was declared; errors about it point here.
  base::YamlPosition position =
      base::YamlPosition::Error("default-initialized");

  // `position` stays unknown; the caller sets it.
  static PluginSourceSpec FromSource(
      const config::proto::v1::PluginConfig_Source& source);
};

// PluginsCacheDir()
//
// TORVY_PLUGINS_CACHE when set, else the cache root's "plugins".
std::filesystem::path PluginsCacheDir();

class PluginRepo {
 public:
  // Validates `spec` and computes the root directory; creates nothing.
  // `settings_dir` (the repository's ".torvy") enables the id check and the
  // link. Throws base::YamlParseException for ".torvy/torvy.yaml" with one
  // record per failed check.
  PluginRepo(std::optional<std::filesystem::path> settings_dir,
             std::filesystem::path repo_root, PluginSourceSpec spec);

  // Fetch()
  //
  // For a remote source, fills the checkout unless it is already complete,
  // serialised with other processes by a lock beside it; then, with a
  // settings directory, links settings_dir/plugins/<id> to it. A failed
  // fetch leaves no checkout behind.
  void Fetch() const;

  // RunCommand()
  //
  // Runs one git command in `run_from` (the root directory when empty).
  // Throws base::YamlParseException with one plugin error record when it
  // fails or git cannot be found.
  base::ExecutionResult RunCommand(
      std::vector<std::string> words,
      const std::filesystem::path& run_from = {}) const;

  bool is_local() const { return !spec_.local.empty(); }
  const PluginSourceSpec& spec() const { return spec_; }
  const std::filesystem::path& root_dir() const { return root_dir_; }

 private:
  [[noreturn]] void ThrowPluginError(std::string text) const;
  void CheckOut(const std::filesystem::path& into) const;
  void Link() const;

  std::optional<std::filesystem::path> settings_dir_;
  std::filesystem::path repo_root_;
  PluginSourceSpec spec_;
  std::filesystem::path root_dir_;
};

// Names within the plugin cache, exposed for tests and cache tools.
std::string RepositoryDirName(std::string_view uri);
std::string RefDirName(const PluginSourceSpec& spec);

}  // namespace torvy::cli::plugins
