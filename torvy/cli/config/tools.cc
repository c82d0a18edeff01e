/*
 * Turns the tools section from YAML lists into definitions that are switched on or off, then
 * checks the outcome. Hooks registered on the parser and validator act while a file is read; the
 * merge then folds the lists of two layers together by tool name. PostMerge writes each enabled
 * entry's version and packages into one matching definition. Validate reads those flags and
 * versions, so it has to run after PostMerge; otherwise an enabled entry looks as if no definition
 * matched it. It gathers its findings and throws them together.
 */
#include "torvy/cli/config/tools.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/protobuf/enabled_list.h"
#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/merge.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/base/protobuf/yaml_position.h"
#include "torvy/base/version/name_at_version.h"
#include "torvy/base/version/range.h"
#include "torvy/base/version/version.h"
#include "torvy/cli/config/names.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/config/runtimes.h"

namespace torvy::cli::config {
namespace {

namespace tools_pb = torvy::cli::tools::proto::v1;
namespace runtimes_pb = torvy::cli::runtimes::proto::v1;

std::string ToolEntryKey(const google::protobuf::Message& entry) {
  return base::ParseNameAtVersion(
             static_cast<const tools_pb::Enabled&>(entry).name())
      .name;
}

// Returns the first problem found, or nullopt. The order counts: the constraint test at the end
// relies on known_good_version being non-empty.
std::optional<std::string> SourceAndVersionError(
    const tools_pb::ToolDefinition& tool) {
  if (!tool.has_download() && !tool.has_package()) {
    return "Tool has neither download nor package defined.";
  }
  // Extra packages count as a package source, so a download with extra_packages is refused even
  // when package is unset.
  if (tool.has_download() &&
      (tool.has_package() || !tool.extra_packages().empty())) {
    return "Tool has both download and package defined.";
  }
  if (tool.known_good_version().empty()) {
    return "Tool has no known_good_version defined.";
  }
  // Without a constraint any non-empty text will do, such as "latest"; with one, the version must
  // parse so that it can be compared.
  if (!tool.version_constraint().empty()) {
    auto version = base::Version::TryParse(tool.known_good_version());
    if (!version) {
      return fmt::format(
          "known_good_version must be semver if using version_constraint: "
          "'{}'",
          tool.known_good_version());
    }
    // For example, 1.9.0 parses but fails '>=2.0.0', so the definition would exclude its own known
    // good version.
    if (!base::Satisfies(*version, tool.version_constraint())) {
      return fmt::format(
          "Tool known_good_version {} does not satisfy version constraint {}",
          tool.known_good_version(), tool.version_constraint());
    }
  }
  return std::nullopt;
}

}  // namespace

void Tools::AddHandler(base::YamlParser& parser,
                       base::YamlValidator& validator) {
  // Shims are read by the same code as runtime shims, so both sections accept the same forms. The
  // lambda holds pointers to the two registries and uses them again during the parse.
  parser.AddFieldHandler(
      tools_pb::ToolDefinition::descriptor(),
      tools_pb::ToolDefinition::kShimsFieldNumber,
      [parser = &parser, validator = &validator](
          const YAML::Node& node, google::protobuf::Message* message,
          const google::protobuf::FieldDescriptor* field,
          base::ProtoFromYaml& state) {
        Runtimes::ParseShims(node, message, field, state, parser, validator);
      });
  parser.AddFieldHandler(tools_pb::ToolConfig::descriptor(),
                         tools_pb::ToolConfig::kEnabledFieldNumber,
                         base::EnabledListHook(&validator));
  parser.AddFieldHandler(tools_pb::ToolConfig::descriptor(),
                         tools_pb::ToolConfig::kRuntimesFieldNumber,
                         base::EnabledListHook(&validator));
  validator.AddFieldHandler(
      tools_pb::ToolConfig::descriptor(),
      tools_pb::ToolConfig::kDisabledFieldNumber, [](const std::string& entry) {
        return base::CheckDisabledEntryHasNoVersion(entry);
      });
  validator.AddFieldHandler(
      tools_pb::ToolDefinition::descriptor(),
      tools_pb::ToolDefinition::kNameFieldNumber,
      [](const std::string& name) -> std::optional<std::string> {
        // Runtimes and tools are looked up by bare name in the same disabled list, so a shared
        // name would be ambiguous.
        if (IsRuntimeTypeName(name)) {
          return fmt::format(
              "tool '{0}' cannot share a name with the '{0}' runtime", name);
        }
        // Tool names become directory names in the cache.
        return CheckSafeName("tool name", name);
      });
}

void Tools::MergeEnabledAndDisabled(tools_pb::ToolConfig& composite,
                                    tools_pb::ToolConfig& layer) {
  constexpr int kEnabled = tools_pb::ToolConfig::kEnabledFieldNumber;
  constexpr int kRuntimes = tools_pb::ToolConfig::kRuntimesFieldNumber;
  constexpr int kDisabled = tools_pb::ToolConfig::kDisabledFieldNumber;
  // The merged lists build up in composite and are then swapped into layer. Composite ends up with
  // the layer's former lists and must not be taken for the merged result.
  base::MergeEnabledDisabled(composite, layer, kEnabled, kDisabled,
                             ToolEntryKey);
  base::SwapRepeatedFields(composite, kEnabled, layer, kEnabled);
  base::MergeEnabledDisabled(composite, layer, kRuntimes, kDisabled,
                             ToolEntryKey);
  base::SwapRepeatedFields(composite, kRuntimes, layer, kRuntimes);
  // This swap comes last because the runtimes merge above still needs the layer's own disabled
  // list.
  base::SwapRepeatedFields(composite, kDisabled, layer, kDisabled);
}

void Tools::PostMerge(proto::v1::TorvyConfig& config) {
  // mutable_tools creates the section when it is absent, so the config has one afterwards even if
  // nothing is enabled.
  tools_pb::ToolConfig& tools = *config.mutable_tools();
  for (auto& definition : *tools.mutable_definitions()) {
    for (auto& package : *definition.mutable_extra_packages()) {
      auto parsed = base::ParseNameAtVersion(package);
      if (!parsed.version.empty() && !parsed.exclamation) package += "!";
    }
  }
  struct Kept {
    std::string version;
    // Set once a definition has taken the entry, so that one entry enables at most one definition.
    bool used = false;
  };
  std::map<std::string, Kept> versions;
  std::map<std::string, std::vector<std::string>> packages;
  for (const auto& entry : tools.enabled()) {
    auto parsed = base::ParseNameAtVersion(entry.name());
    versions.try_emplace(parsed.name, Kept{parsed.version});
    if (!entry.packages().empty()) {
      packages.try_emplace(parsed.name,
                           std::vector<std::string>(entry.packages().begin(),
                                                    entry.packages().end()));
    }
  }
  std::set<std::string> disabled(tools.disabled().begin(),
                                 tools.disabled().end());
  for (auto& definition : *tools.mutable_definitions()) {
    auto kept = versions.find(definition.name());
    if (kept != versions.end() && !kept->second.used) {
      if (definition.has_version_constraint()) {
        // "latest" or an empty version does not parse, so it passes over constrained definitions
        // and can only land on one without a constraint.
        auto version = base::Version::TryParse(kept->second.version);
        if (!version ||
            !base::Satisfies(*version, definition.version_constraint())) {
          continue;
        }
      }
      definition.set_enabled(true);
      definition.set_version(kept->second.version);
      definition.set_enabled_status(tools_pb::ENABLED_STATUS_EXPLICIT);
      kept->second.used = true;
      if (auto it = packages.find(definition.name()); it != packages.end()) {
        for (const auto& package : it->second) {
          definition.add_extra_packages(package);
        }
      }
    } else if (disabled.contains(definition.name())) {
      // Also reached by a second definition of a tool whose entry is used up. Writing false,
      // rather than leaving the field unset, overrides an "enabled: true" in the definition
      // itself.
      definition.set_enabled(false);
      definition.set_enabled_status(tools_pb::ENABLED_STATUS_DISABLED);
    }
  }
}

void Tools::Validate(const proto::v1::TorvyConfig& config) {
  const tools_pb::ToolConfig& tools = config.tools();
  std::vector<base::YamlError> errors;
  auto add = [&](base::YamlPosition position, std::string text) {
    errors.emplace_back(std::move(position), std::move(text));
  };
  // Two fallbacks for problems without a usable place: file_only prints as 0:0 in the file, none
  // prints the bare message.
  const base::YamlPosition file_only(kTorvyYaml, 0, 0);
  const auto none = base::YamlPosition::Error("no position");

  std::set<std::string> disabled(tools.disabled().begin(),
                                 tools.disabled().end());
  // Shared by runtimes and enabled tools. Runtimes go first, so a clash between the two is
  // reported at the tool.
  std::set<std::string> shims;

  // 1. Runtime shims.
  for (const auto& runtime : config.runtimes().definitions()) {
    std::string runtime_name = RuntimeTypeName(runtime.type());
    // A disabled runtime claims no shim names, which leaves them free for a tool.
    if (disabled.contains(runtime_name)) continue;
    for (const auto& shim : runtime.shims()) {
      if (!shims.insert(shim.name()).second) {
        add(base::GetRepeatedFieldPosition(
                runtime, runtimes_pb::RuntimeDefinition::kShimsFieldNumber, 0),
            fmt::format("[{}] shim {} is defined more than once", runtime_name,
                        shim.name()));
      }
    }
  }

  // 2, 3. Downloads.
  if (!tools.downloads().empty()) {
    // Added once for the whole list, however many entries it has.
    add(none, "tools.downloads is deprecated - use global downloads instead");
  }
  // Filled before the definitions are visited, since each of those looks up its download here.
  std::set<std::string> downloads;
  for (const auto& download : config.downloads()) {
    if (!downloads.insert(download.name()).second) {
      add(file_only,
          fmt::format("[{0}] {0} is defined more than once", download.name()));
    }
  }

  // 4. Definitions.
  std::set<std::pair<std::string, std::string>> constraints;
  std::set<std::string> enabled_tools;
  constexpr int kDefinitions = tools_pb::ToolConfig::kDefinitionsFieldNumber;
  for (int i = 0; i < tools.definitions_size(); ++i) {
    const auto& tool = tools.definitions(i);
    const std::string& name = tool.name();
    auto position = base::GetRepeatedFieldPosition(tools, kDefinitions, i);
    // The key is the pair of name and constraint, and a missing constraint counts as ''. A tool
    // may thus appear once without a constraint and once with '>=1.0.0', but not twice without.
    if (!constraints.emplace(name, tool.version_constraint()).second) {
      add(position, fmt::format("[{0}] {0} is defined multiple times with "
                                "duplicate version constraint: '{1}'",
                                name, tool.version_constraint()));
    }
    // PostMerge enables one definition per entry, but a definition can also carry "enabled: true"
    // from the YAML, so duplicates are possible. The names collected here serve the list checks
    // below.
    if (tool.enabled() && !enabled_tools.insert(name).second) {
      add(file_only, fmt::format("[{0}] {0} is enabled more than once", name));
    }
    if (tool.has_download() && !downloads.contains(tool.download())) {
      add(position, fmt::format("[{}] download {} is not defined", name,
                                tool.download()));
    }
    if (auto error = SourceAndVersionError(tool)) {
      add(position, fmt::format("[{}] {}", name, *error));
    }
    // The version names the tool's install directory.
    if (tool.enabled()) {
      if (auto error = CheckSafeName("version", tool.version())) {
        add(position, fmt::format("[{}] {}", name, *error));
      }
    }
    if (tool.shims().empty())
      add(position, fmt::format("[{}] shims is empty", name));
    for (int j = 0; j < tool.shims_size(); ++j) {
      const auto& shim = tool.shims(j);
      auto shim_position = base::GetRepeatedFieldPosition(
          tool, tools_pb::ToolDefinition::kShimsFieldNumber, j);
      // The enabled test must come first: a tool that is not enabled then never claims the name,
      // so several versions of one tool can list the same shims.
      if (tool.enabled() && !shims.insert(shim.name()).second) {
        add(shim_position,
            fmt::format("[{}] shim {} is already defined in an enabled tool",
                        name, shim.name()));
      }
      if (shim.target().empty()) {
        add(shim_position, fmt::format("[{}] shim {} has no target defined",
                                       name, shim.name()));
      }
      if (shim.name() == "torvy") {
        add(shim_position, fmt::format("[{}] shim {} cannot be named torvy",
                                       name, shim.name()));
      }
      if (auto error = CheckSafeName("shim name", shim.name())) {
        add(shim_position, fmt::format("[{}] {}", name, *error));
      }
    }
  }

  // 5. The lists.
  std::set<std::string> runtime_names;
  for (const auto& runtime : config.runtimes().definitions()) {
    // Git Bash is left out here by type and below by name, so the list checks treat it as not
    // defined.
    if (runtime.type() != runtimes_pb::RUNTIME_TYPE_GIT_BASH) {
      runtime_names.insert(RuntimeTypeName(runtime.type()));
    }
  }
  std::set<std::string> enabled_runtimes;
  for (const auto& entry : config.runtimes().enabled()) {
    auto name = base::ParseNameAtVersion(entry.name()).name;
    if (name != "git-bash") enabled_runtimes.insert(name);
  }
  // Holds every defined tool, enabled or not, because disabling a tool only requires that it
  // exists.
  std::set<std::string> defined;
  for (const auto& tool : tools.definitions()) defined.insert(tool.name());

  for (int k = 0; k < tools.enabled_size(); ++k) {
    auto parsed = base::ParseNameAtVersion(tools.enabled(k).name());
    auto position = base::GetRepeatedFieldPosition(
        tools, tools_pb::ToolConfig::kEnabledFieldNumber, k);
    const std::string& n = parsed.name;
    if (runtime_names.contains(n)) {
      add(position, fmt::format("[{0}] to enable runtime shims, use "
                                "tools.runtimes",
                                n));
    }
    if (!enabled_tools.contains(n)) {
      add(position, fmt::format("[{0}] {0} is enabled but no tool definition "
                                "has a matching version constraint",
                                n));
    }
    if (parsed.version.empty()) {
      add(position,
          fmt::format("[{0}] {0} is enabled but has no version defined", n));
    }
  }
  for (int k = 0; k < tools.runtimes_size(); ++k) {
    const std::string& r = tools.runtimes(k).name();
    auto position = base::GetRepeatedFieldPosition(
        tools, tools_pb::ToolConfig::kRuntimesFieldNumber, k);
    // The entry is looked up whole, without splitting at '@', so it has to be the bare runtime
    // name.
    if (runtime_names.contains(r) && !enabled_runtimes.contains(r)) {
      add(position, fmt::format("[{0}] {0} is enabled but not enabled in "
                                "runtimes",
                                r));
    } else if (!runtime_names.contains(r)) {
      add(position, fmt::format("[{0}] {0} is enabled but not defined", r));
    }
  }
  for (int k = 0; k < tools.disabled_size(); ++k) {
    const std::string& x = tools.disabled(k);
    auto n = base::ParseNameAtVersion(x).name;
    if (!runtime_names.contains(n) && !defined.contains(n)) {
      add(base::GetRepeatedFieldPosition(
              tools, tools_pb::ToolConfig::kDisabledFieldNumber, k),
          fmt::format("[{0}] {0} is disabled but not defined", x));
    }
  }
  // Thrown only after every section was visited, so the user sees the problems of all of them in
  // one run.
  if (!errors.empty()) {
    throw base::YamlParseException(std::move(errors), kTorvyYaml);
  }
}

}  // namespace torvy::cli::config
