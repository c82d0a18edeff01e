/*
 * Turns a merged configuration into lookup tables and objects in two stages. The constructor fills
 * the definitions, then the download, environment and plugin tables; MakeObjects() makes the
 * runtimes and then the tools that refer to them, either at the end of construction or at the
 * first lookup. The download and environment tables hold pointers into `definitions_`, so its
 * lists must not change after construction. Lookups of tools and runtimes go through
 * MakeObjects(), while those of downloads and environments read their tables directly.
 */
#include "torvy/cli/context/torvy_context.h"

#include <absl/strings/string_view.h>
#include <stdlib.h>

#include "torvy/base/exceptions.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/tool_objects.h"

namespace torvy::cli::context {

TorvyContext::TorvyContext(AppContext* app_context, ContextSetting setting,
                           std::shared_ptr<const TorvyConfig> config,
                           config::ConfigContext&& config_context)
    : app_context_(app_context),
      setting_(std::move(setting)),
      config_(std::move(config)),
      config_context_(std::move(config_context)) {
  BuildDefinitions(*config_, definitions_);
  const std::shared_ptr<const config::Paths>& paths = setting_.paths;
  // Leaves the tables empty: FindDownload() then returns null even for a name that `definitions_`
  // contains.
  if (paths == nullptr) return;

  // The first definition of a name or type wins throughout.
  for (const base::Download& download : definitions_.downloads) {
    downloads_.try_emplace(download.name, &download);
  }
  for (const base::NamedEnvironment& environment : definitions_.environments) {
    environments_.try_emplace(environment.name, &environment);
  }
  for (const plugins::PluginSourceSpec& source : definitions_.plugin_sources) {
    // Checked ahead of try_emplace so that no PluginRepo is built for a repeated id.
    if (plugins_.contains(source.id)) continue;
    plugins::PluginRepo repo(paths->settings_dir, paths->repo_root, source);
    plugins_.try_emplace(source.id, std::move(repo));
  }
  if (!setting_.deferred_objects) MakeObjects();
}

void TorvyContext::MakeObjects() const {
  // Not std::call_once: an exception must not cross pthread_once here.
  std::lock_guard lock(objects_mutex_);
  if (objects_made_) return;
  try {
    MakeObjectsOnce();
  } catch (...) {
    // The next call starts again from nothing.
    tools_.clear();
    // The tools went first because they refer to these runtimes. Without the clearing, try_emplace
    // would keep leftovers of the failed attempt on the next one.
    runtimes_.clear();
    throw;
  }
  // Reached only on success, so a failed attempt leaves the flag false.
  objects_made_ = true;
}

void TorvyContext::MakeObjectsOnce() const {
  const std::shared_ptr<const config::Paths>& paths = setting_.paths;
  if (paths == nullptr) return;
  for (const runtimes::RuntimeConfig& runtime_config :
       definitions_.runtime_configs) {
    // Git Bash only matters on Windows; nothing here is given one.
    if (runtime_config.type == runtimes::RuntimeType::kGitBash) continue;
    std::unique_ptr<runtimes::Runtime> runtime =
        CreateRuntime(runtime_config, nullptr);
    // A second definition of a type is built too and dropped here, so an error in making it still
    // fails the whole call.
    runtimes_.try_emplace(runtime_config.type, std::move(runtime));
  }
  if (!setting_.has_torvy_yaml) return;

  const std::filesystem::path download_cache_dir =
      config::GetDownloadCacheDir();
  const DownloadLookup downloads = GetDownloadLookup();
  // Reads `runtimes_` itself: FindRuntime() would call MakeObjects() and lock `objects_mutex_`,
  // which this thread already holds and which is not recursive.
  const RuntimeLookup runtimes = [this](runtimes::RuntimeType type) {
    auto it = runtimes_.find(type);
    return it == runtimes_.end()
               ? nullptr
               : std::shared_ptr<const runtimes::Runtime>(it->second);
  };
  for (const tools::ToolSettings& settings : definitions_.tools) {
    std::unique_ptr<tools::Tool> tool = MakeTool(
        settings, paths->tools_dir, download_cache_dir, downloads, runtimes);
    tools_.try_emplace(settings.name, std::move(tool));
  }
}

TorvyContext::~TorvyContext() = default;

tools::Tool* TorvyContext::FindTool(std::string_view name) const {
  MakeObjects();
  // This abseil has its own string_view.
  auto it = tools_.find(absl::string_view(name.data(), name.size()));
  return it == tools_.end() ? nullptr : it->second.get();
}

runtimes::Runtime* TorvyContext::FindRuntime(runtimes::RuntimeType type) const {
  MakeObjects();
  // The lock is no longer held here; the table can be read without it because it does not change
  // once `objects_made_` is set.
  auto it = runtimes_.find(type);
  return it == runtimes_.end() ? nullptr : it->second.get();
}

std::vector<tools::Tool*> TorvyContext::GetTools() const {
  MakeObjects();
  std::vector<tools::Tool*> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(tool.get());
  return out;
}

std::vector<runtimes::Runtime*> TorvyContext::GetRuntimes() const {
  MakeObjects();
  std::vector<runtimes::Runtime*> out;
  out.reserve(runtimes_.size());
  for (const auto& [type, runtime] : runtimes_) out.push_back(runtime.get());
  return out;
}

std::optional<std::filesystem::path> TorvyContext::TryGetPluginDir(
    const config::ConfigContext::Sources& sources,
    const std::string& name) const {
  auto it = sources.find(name);
  if (it == sources.end()) return std::nullopt;
  // A source whose id has no plugin throws from at(). Without paths `plugins_` is empty, so that
  // holds for each recorded name.
  return plugins_.at(it->second.id).root_dir();
}

std::optional<std::filesystem::path> TorvyContext::TryGetPluginDirForAction(
    const std::string& name) const {
  return TryGetPluginDir(config_context_.action_sources, name);
}

std::optional<std::filesystem::path> TorvyContext::TryGetPluginDirForLinter(
    const std::string& name) const {
  return TryGetPluginDir(config_context_.linter_sources, name);
}

MtimeMap TorvyContext::MtimeSet() const {
  PRECONDITION(setting_.paths != nullptr);
  std::vector<std::filesystem::path> local_plugin_dirs;
  for (const auto& [id, plugin] : plugins_) {
    if (plugin.is_local()) local_plugin_dirs.push_back(plugin.root_dir());
  }
  std::optional<std::filesystem::path> home;
  // An unset HOME leaves `home` without a value, while one set to the empty string gives an empty
  // path.
  if (const char* value = getenv("HOME")) home = value;
  return ConfigMtimes(setting_.paths->settings_dir, setting_.paths->repo_root,
                      local_plugin_dirs, home);
}

const base::Download* TorvyContext::FindDownload(
    const std::string& name) const {
  auto it = downloads_.find(name);
  return it == downloads_.end() ? nullptr : it->second;
}

const base::NamedEnvironment* TorvyContext::FindEnvironment(
    const std::string& name) const {
  auto it = environments_.find(name);
  return it == environments_.end() ? nullptr : it->second;
}

DownloadLookup TorvyContext::GetDownloadLookup() const {
  return [this](const std::string& name) { return FindDownload(name); };
}

std::unique_ptr<runtimes::Runtime> TorvyContext::CreateRuntime(
    const runtimes::RuntimeConfig& config,
    std::shared_ptr<const runtimes::Runtime> git_bash) const {
  // Qualified, since the member of the same name hides the free function. This method takes no
  // lock, so MakeObjectsOnce() can call it while the mutex is held.
  return context::CreateRuntime(config, std::move(git_bash), setting_.paths,
                                GetDownloadLookup());
}

}  // namespace torvy::cli::context
