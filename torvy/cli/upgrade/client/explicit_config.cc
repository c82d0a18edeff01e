/*
 * Turns entries that are enabled only by implication into written ones, by editing a YAML file as
 * text. Each Make function first collects what it wants to add from the merged configuration, then
 * hands the context a callback that maps the old file text to the new one. A callback that returns
 * nothing means the list could not be edited, and one that returns its input means there was
 * nothing to add. Tools and runtimes share the choice of target file and the list edit, while the
 * plugin source goes through the context's own torvy.yaml edit.
 */
#include "torvy/cli/upgrade/client/explicit_config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <memory>

#include "torvy/base/exceptions.h"
#include "torvy/base/protobuf/to_yaml.h"
#include "torvy/base/yaml/edit.h"
#include "torvy/cli/clients/release_version_client.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/config/runtimes.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/plugins/plugin_version.h"
#include "torvy/cli/releases/release_lookup.h"
#include "torvy/cli/upgrade/proto/v1/upgrade.pb.h"

namespace torvy::cli {

std::vector<std::pair<std::string, std::string>> FindImplicitDependencyTools(
    const config::proto::v1::TorvyConfig& config) {
  std::vector<std::pair<std::string, std::string>> tools;
  for (const auto& definition : config.tools().definitions()) {
    if (definition.enabled_status() ==
        tools::proto::v1::ENABLED_STATUS_IMPLICIT_DEPENDENCY) {
      tools.emplace_back(definition.name(), definition.known_good_version());
    }
  }
  return tools;
}

std::filesystem::path UpgradeTargetFile(
    const context::AppContext& context,
    const std::optional<std::filesystem::path>& apply_to) {
  if (!context.paths) {
    throw base::UserException(
        "Torvy is not set up in this context. Cannot get repo paths.");
  }
  // For example, `configs/shared.yaml` gives `<repo_root>/configs/shared.yaml`; an absolute path
  // would replace the root, as operator/ does for std::filesystem paths.
  if (apply_to) return context.paths->repo_root / *apply_to;
  return context.paths->settings_dir / "torvy.yaml";
}

std::optional<std::string> AddEnabledEntries(
    const std::string& text, const std::string& section,
    const std::vector<std::string>& entries) {
  // Returning before the editor runs gives the text back byte for byte and does not depend on the
  // section being there.
  if (entries.empty()) return text;
  return base::EditYamlSequence(text, {section, "enabled"}, entries);
}

bool MakeToolDependenciesExplicit(
    context::AppContext& context, upgrade::proto::v1::UpgradeResult& result,
    const std::optional<std::filesystem::path>& apply_to) {
  // These copies are taken before the edit and used again after it, so the entries written and the
  // enables recorded come from the same snapshot.
  const std::vector<std::pair<std::string, std::string>> tools =
      FindImplicitDependencyTools(*context.GetTorvyConfigPb());
  std::vector<std::string> entries;
  for (const auto& [name, version] : tools) {
    entries.push_back(fmt::format("{}@{}", name, version));
  }
  const bool edited = context.TryEditConfigYaml(
      UpgradeTargetFile(context, apply_to),
      [&entries](const std::string& text) {
        return AddEnabledEntries(text, "tools", entries);
      });
  // Leaves `result` untouched on failure, so it does not report enables that the file lacks.
  if (!edited) return false;
  for (const auto& [name, version] : tools) {
    auto* tool = result.mutable_upgrades()->add_tool_enables()->mutable_tool();
    tool->set_name(name);
    tool->set_latest(version);
  }
  return true;
}

bool MakeRuntimesExplicit(
    context::AppContext& context,
    const std::optional<std::filesystem::path>& apply_to) {
  std::vector<std::string> entries;
  for (const auto& [name, version] :
       config::Runtimes::GetImplicitlyEnabledRuntimes(
           *context.GetTorvyConfigPb())) {
    entries.push_back(fmt::format("{}@{}", name, version));
  }
  return context.TryEditConfigYaml(UpgradeTargetFile(context, apply_to),
                                   [&entries](const std::string& text) {
                                     return AddEnabledEntries(text, "runtimes",
                                                              entries);
                                   });
}

std::optional<std::string> PluginSourceEdit(
    const std::string& text, bool declared,
    const std::optional<config::proto::v1::PluginConfig::Source>& source) {
  // The missing source has to be ruled out before `*source` is read below.
  if (!source || declared) return text;
  // Emitted from the message, so no value can change the file's structure.
  return base::RewriteSequenceText(text, {"plugins", "sources"},
                                   {base::ToYamlNode(*source)});
}

bool DeclaresPluginSource(const config::proto::v1::TorvyConfig& config,
                          const std::string& id) {
  for (const auto& source : config.plugins().sources()) {
    // An implicit source with the same id does not end the search, as a declared one may follow
    // it.
    if (source.id() == id && !source.implicit()) return true;
  }
  return false;
}

bool MakePluginExplicit(context::AppContext& context) {
  if (!context.paths) return false;
  GetReleaseRunner runner = clients::MakeReleaseRunner(context);
  const std::optional<config::proto::v1::PluginConfig::Source> source =
      plugins::DefaultPluginSource(runner, context.paths->repo_root);
  // The && keeps `source->id()` from being read when there is no source; `declared` is then false
  // and PluginSourceEdit() returns the text on its own check for the source.
  const bool declared =
      source && DeclaresPluginSource(*context.GetTorvyConfigPb(), source->id());
  return context.TryEditTorvyYaml([&](const std::string& text) {
    return PluginSourceEdit(text, declared, source);
  });
}

}  // namespace torvy::cli
