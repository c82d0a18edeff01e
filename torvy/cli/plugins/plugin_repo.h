// One plugin source turned into a directory on disk. A remote source is
// checked out once into the per-user plugin cache, shared by every
// repository that names the same uri, ref, id and import setting.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/base/net/downloader.h"
#include "torvy/base/process/execution_result.h"
#include "torvy/base/protobuf/yaml_position.h"

namespace torvy::base {
struct YamlParser;
struct YamlValidator;
}  // namespace torvy::base

namespace torvy::cli::config::proto::v1 {
class PluginConfig_Source;
class TorvyConfig;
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

// Archives of code-host plugins: one download-and-extract may take this
// long, and is tried three times.
inline constexpr std::chrono::milliseconds kPluginDownloadTimeout{600000};

// Makes the downloader of an archive URL; net::CreateDownloader by default.
using DownloaderFactory =
    std::function<std::unique_ptr<net::Downloader>(std::string url)>;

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

  // Load()
  //
  // The plugin's configuration layer. With `fetch`, a remote source is first
  // fetched (Fetch()) and its parsed layer is kept in "composite.yaml"
  // beside the checkout, which later loads read instead of the plugin's
  // files. `program_version` is checked against the plugin's
  // required_torvy_version (empty: not checked); `root_override`, when not
  // empty, is the directory definition paths are measured from. Throws
  // base::YamlParseException for ".torvy/torvy.yaml" with the plugin's
  // errors at the source's position, and base::UserException when an
  // archive cannot be downloaded.
  config::proto::v1::TorvyConfig Load(
      const std::string& program_version,
      const std::filesystem::path& root_override, bool fetch) const;

  // RecurseParseConfigPb()
  //
  // Parses "plugin.yaml" (else "torvy.yaml") of the root directory, checks
  // it, namespaces its definitions and, with `fetch`, merges the nested
  // plugins found below the root over it.
  config::proto::v1::TorvyConfig RecurseParseConfigPb(
      bool fetch, const std::filesystem::path& parse_root,
      const std::string& program_version, const base::YamlParser& parser,
      base::YamlValidator& validator) const;

  // AddHandler()
  //
  // Registers the check that refuses a plugin whose required_torvy_version
  // excludes `program_version` (test and development builds only warn).
  void AddHandler(base::YamlValidator& validator,
                  const std::string& program_version) const;

  // Fetch()
  //
  // For a remote source, fills the checkout unless its directory marker
  // says it is complete, under the marker's lock; then, with a settings
  // directory, links settings_dir/plugins/<id> to it. A failed fetch leaves
  // no checkout behind. The default plugins repository is written from the
  // files built into the program instead, without network.
  void Fetch() const;

  // RunCommand()
  //
  // Runs one git command in `run_from` (the root directory when empty),
  // ended after `time_limit` when one is given. Throws
  // base::YamlParseException with one plugin error record when it fails,
  // runs out of time or git cannot be found.
  base::ExecutionResult RunCommand(
      std::vector<std::string> words,
      const std::filesystem::path& run_from = {},
      std::chrono::seconds time_limit = std::chrono::seconds(0)) const;

  // Replaces the choice of downloader, e.g. to reach a test server.
  void set_downloader_factory(DownloaderFactory factory) {
    downloader_factory_ = std::move(factory);
  }

  bool is_local() const { return !spec_.local.empty(); }
  // The default plugins repository, served from the built-in files.
  bool is_bundled() const;
  const PluginSourceSpec& spec() const { return spec_; }
  const std::filesystem::path& root_dir() const { return root_dir_; }

 private:
  [[noreturn]] void ThrowPluginError(std::string text) const;
  void CheckOut(const std::filesystem::path& into) const;
  // Fills the emptied, locked root directory.
  void Populate() const;
  void Link() const;
  config::proto::v1::TorvyConfig ReadCompositeCache(
      const std::filesystem::path& file, const std::string& program_version,
      const base::YamlParser& parser, base::YamlValidator& validator) const;

  std::optional<std::filesystem::path> settings_dir_;
  std::filesystem::path repo_root_;
  PluginSourceSpec spec_;
  std::filesystem::path root_dir_;
  DownloaderFactory downloader_factory_ = net::CreateDownloader;
};

// Names within the plugin cache, exposed for tests and cache tools.
std::string RepositoryDirName(std::string_view uri);
std::string RefDirName(const PluginSourceSpec& spec);
// The directory of the built-in default plugin for this program's version
// and these files, keyed by the spec's id and import setting.
std::filesystem::path BundledPluginDir(const PluginSourceSpec& spec);

}  // namespace torvy::cli::plugins
