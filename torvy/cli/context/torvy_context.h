// The repository context: the merged configuration of one repository turned
// into ready objects (language runtimes, installable tools, plugin
// repositories) and lookup tables of download and environment definitions.
// It is immutable once built; the application context replaces it with a new
// one when the configuration files change (MtimeSet()), and whoever holds
// the old one keeps using it.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/cli/config/loader/config_manager.h"
#include "torvy/cli/context/change_detection.h"
#include "torvy/cli/context/definitions.h"
#include "torvy/cli/context/runtime_creation.h"
#include "torvy/cli/plugins/plugin_repo.h"
#include "torvy/cli/runtimes/runtime.h"
#include "torvy/cli/tools/tool.h"

namespace torvy::cli::config {
struct Paths;
}  // namespace torvy::cli::config

namespace torvy::cli::context {

class AppContext;

// What the repository context reads of the application context.
struct ContextSetting {
  // The run's paths; null when there is no repository, and then the context
  // has only its configuration and definitions.
  std::shared_ptr<const config::Paths> paths;
  // Whether .torvy/torvy.yaml exists; without it the context has no tools.
  bool has_torvy_yaml = false;
  // Whether the runtimes and tools wait for their first use (MakeObjects()):
  // the client mostly reads the configuration alone, and a runtime may start
  // its version command when made.
  bool deferred_objects = false;
};

class TorvyContext {
 public:
  using TorvyConfig = config::proto::v1::TorvyConfig;

  // Reads the paths and HasTorvyYaml() of `app_context`, which outlives the
  // context.
  TorvyContext(AppContext* app_context,
               std::shared_ptr<const TorvyConfig> config,
               config::ConfigContext&& config_context);
  // As above with the setting given; `app_context` may be null.
  TorvyContext(AppContext* app_context, ContextSetting setting,
               std::shared_ptr<const TorvyConfig> config,
               config::ConfigContext&& config_context);
  virtual ~TorvyContext();
  TorvyContext(const TorvyContext&) = delete;
  TorvyContext& operator=(const TorvyContext&) = delete;

  // MakeObjects()
  //
  // Makes the runtimes and tools unless made already; the constructor does
  // it unless they are deferred, and every lookup of them does. Throws what
  // making a runtime or tool throws, and tries again on the next call.
  void MakeObjects() const;

  // The tool named `name`, or null.
  tools::Tool* FindTool(std::string_view name) const;
  // The runtime of `type`, or null (Git Bash is never made here).
  runtimes::Runtime* FindRuntime(runtimes::RuntimeType type) const;
  // Every tool and runtime, in table order (which means nothing).
  std::vector<tools::Tool*> GetTools() const;
  std::vector<runtimes::Runtime*> GetRuntimes() const;

  // TryGetPluginDirForAction()
  //
  // The directory of the plugin that defined action `name`; nothing when no
  // plugin did. Throws std::out_of_range when that plugin is not in the
  // context.
  std::optional<std::filesystem::path> TryGetPluginDirForAction(
      const std::string& name) const;
  // The same for linter `name`.
  std::optional<std::filesystem::path> TryGetPluginDirForLinter(
      const std::string& name) const;

  // MtimeSet()
  //
  // The configuration files this context was built from, with their
  // modification times; a different result means it must be rebuilt.
  // Requires paths. Throws what ConfigMtimes() throws.
  MtimeMap MtimeSet() const;

  // The download definition named `name`, or null.
  const base::Download* FindDownload(const std::string& name) const;
  // The named environment `name`, or null.
  const base::NamedEnvironment* FindEnvironment(const std::string& name) const;
  // FindDownload() as a function object; valid while the context lives.
  DownloadLookup GetDownloadLookup() const;

  // CreateRuntime()
  //
  // The runtime of `config` with this context's downloads and paths; see
  // the free CreateRuntime().
  std::unique_ptr<runtimes::Runtime> CreateRuntime(
      const runtimes::RuntimeConfig& config,
      std::shared_ptr<const runtimes::Runtime> git_bash) const;

  const std::shared_ptr<const TorvyConfig>& config_ptr() const {
    return config_;
  }
  const TorvyConfig& config() const { return *config_; }
  const Definitions& definitions() const { return definitions_; }
  const config::ConfigContext& config_context() const {
    return config_context_;
  }
  const absl::flat_hash_map<std::string, plugins::PluginRepo>& plugins() const {
    return plugins_;
  }
  AppContext* app_context() const { return app_context_; }

 private:
  std::optional<std::filesystem::path> TryGetPluginDir(
      const config::ConfigContext::Sources& sources,
      const std::string& name) const;
  void MakeObjectsOnce() const;

  AppContext* app_context_;
  ContextSetting setting_;
  std::shared_ptr<const TorvyConfig> config_;
  Definitions definitions_;
  config::ConfigContext config_context_;
  absl::flat_hash_map<std::string, const base::Download*> downloads_;
  absl::flat_hash_map<std::string, const base::NamedEnvironment*> environments_;
  mutable std::mutex objects_mutex_;
  mutable bool objects_made_ = false;
  // Tools share their runtimes; declared after the runtimes so that they
  // are destroyed first all the same. Filled by MakeObjects().
  mutable absl::flat_hash_map<runtimes::RuntimeType,
                              std::shared_ptr<runtimes::Runtime>>
      runtimes_;
  mutable absl::flat_hash_map<std::string, std::unique_ptr<tools::Tool>> tools_;
  absl::flat_hash_map<std::string, plugins::PluginRepo> plugins_;
};

}  // namespace torvy::cli::context
