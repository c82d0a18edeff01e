// The merged configuration turned into plain in-memory definitions: runtime
// settings, downloads, environments, actions with their triggers, plugin
// sources and the merged tool definitions, including the tools that
// runtimes provide. No runtime or tool object is made here.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "torvy/base/download/download.h"
#include "torvy/base/hardware/environment.h"
#include "torvy/cli/actions/action_registry.h"
#include "torvy/cli/plugins/plugin_repo.h"
#include "torvy/cli/runtimes/proto/v1/runtimes.pb.h"
#include "torvy/cli/runtimes/runtime.h"
#include "torvy/cli/tools/proto/v1/tool_config.pb.h"
#include "torvy/cli/tools/tool.h"

namespace torvy::cli::config::proto::v1 {
class TorvyConfig;
}  // namespace torvy::cli::config::proto::v1

namespace torvy::cli::context {

// The configuration-derived part of the repository context. The context's
// tables point into `downloads` and `environments`, so nothing changes them
// once built.
struct Definitions {
  // One per `runtimes.definitions` entry, in configuration order.
  std::vector<runtimes::RuntimeConfig> runtime_configs;
  std::vector<base::Download> downloads;
  std::vector<base::NamedEnvironment> environments;
  // The `actions` section with its trigger tables built.
  actions::ActionRegistry actions;
  std::vector<plugins::PluginSourceSpec> plugin_sources;
  tools::proto::v1::ToolConfig tool_config;
  runtimes::proto::v1::RuntimesConfig runtimes_config;
  std::set<std::string> disabled_tools;
  // The merged tool definitions first, then the tools of the runtimes; a
  // name can occur twice.
  std::vector<tools::ToolSettings> tools;
  bool tools_auto_sync = true;
};

// The name of the tool a runtime provides: "node", "python", ...,
// "unspecified".
std::string RuntimeToolName(runtimes::RuntimeType type);

// BuildDefinitions()
//
// Fills a fresh `out` from `config`. A tool defined more than once keeps
// its last enabled definition, or else its first one. Throws UserException
// for sentinel enumeration values and what the conversions of runtimes,
// downloads and action triggers throw; `out` is then partly filled.
void BuildDefinitions(const config::proto::v1::TorvyConfig& config,
                      Definitions& out);

}  // namespace torvy::cli::context
