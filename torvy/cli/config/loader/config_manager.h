// The configuration pipeline: the built-in defaults, each plugin, the
// repository's .torvy/torvy.yaml and its per-repository user file, merged
// lowest first into one validated TorvyConfig.
//
//   ConfigContext context;
//   TorvyConfig config = ConfigManager::LoadTorvy(paths, user, &context);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "torvy/cli/plugins/plugin_repo.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace torvy::cli::config {
namespace proto::v1 {
class TorvyConfig;
class UserConfig;
}  // namespace proto::v1

struct Paths;

// Which plugin supplied each named definition; the first plugin to define a
// name keeps it. Names from the defaults and the repository's own files are
// not recorded.
struct ConfigContext {
  using Sources = std::unordered_map<std::string, plugins::PluginSourceSpec>;
  Sources download_sources;  // lint.downloads[].name
  Sources linter_sources;    // lint.definitions[].name
  Sources action_sources;    // actions.definitions[].id
  Sources tool_sources;      // tools.definitions[].name
};

class ConfigManager {
 public:
  // LoadTorvy()
  //
  // The merged configuration of the repository at `paths`; the defaults
  // alone when it has no .torvy/torvy.yaml. `user_config` (may be null)
  // contributes its `daemon` section; `context` (may be null) receives the
  // plugin of each definition. Throws YamlParseException for bad files and
  // for problems of the merged result (named ".torvy/torvy.yaml"), and what
  // merging or plugin loading throws.
  static proto::v1::TorvyConfig LoadTorvy(
      const Paths& paths,
      const std::shared_ptr<const proto::v1::UserConfig>& user_config,
      ConfigContext* context);

  // LoadTorvyIf()
  //
  // LoadTorvy(), but the merged configuration is first shown to `wanted`
  // before it is completed and validated; when `wanted` declines it, the
  // validation (the costly half: every linter's patterns compile) is
  // skipped and the result is empty. For callers that need only a part the
  // completion never changes, and only when that part has content.
  static std::optional<proto::v1::TorvyConfig> LoadTorvyIf(
      const Paths& paths,
      const std::shared_ptr<const proto::v1::UserConfig>& user_config,
      ConfigContext* context,
      const std::function<bool(const proto::v1::TorvyConfig&)>& wanted);
};

// LoadDefault()
//
// The built-in defaults: the embedded default documents, with the `daemon`
// section of `user_config` (may be null) merged in. Throws
// YamlParseException naming the document when one does not parse.
proto::v1::TorvyConfig LoadDefault(
    const std::shared_ptr<const proto::v1::UserConfig>& user_config);

// Gives every linter definition without a `plugin_url` the layer's own.
void PropagatePluginUrl(proto::v1::TorvyConfig& config);

// The check of a `repo.repo` block: host, owner and name go together.
std::optional<std::string> ValidateRepo(const google::protobuf::Message& repo);

}  // namespace torvy::cli::config
