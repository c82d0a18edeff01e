/*
 * Looks for newer versions of plugins, runtimes and tools in three separate tasks, each of which
 * walks the merged configuration and fills maps owned by the caller. Plugins are compared with
 * their repository's latest release, runtimes with a known-good version from their settings, and
 * tools with a queried version or else the known-good one. In the runtime and tool loops an
 * exception is caught per component, so one unreadable version costs only that component its
 * result. Tools pass a further test: their enabled entry must come from the file that upgrades are
 * written to. The maps are captured by reference and must outlive the tasks.
 */
#include "torvy/cli/upgrade/service/component_discovery.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/protobuf/yaml_position.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/base/version/name_at_version.h"
#include "torvy/base/version/range.h"
#include "torvy/base/version/release.h"
#include "torvy/base/version/version.h"
#include "torvy/cli/clients/release_version_client.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/github/code_host.h"
#include "torvy/cli/plugins/plugin_ref.h"
#include "torvy/cli/plugins/plugin_version.h"
#include "torvy/cli/runtimes/runtime.h"
#include "torvy/cli/tools/tool.h"
#include "torvy/proto/v1/status.pb.h"

namespace torvy::cli {
namespace {

namespace fs = std::filesystem;

// Must stay equal to the field number of the enabled list in ToolConfig, because the list is found
// by number through reflection and the compiler cannot check it.
constexpr int kToolEnabledField = 3;

base::TaskOptions DiscoveryTask(const char* group, const char* job,
                                const char* name) {
  return {.key = {group, job},
          .type = torvy::proto::v1::JOB_TYPE_PREPARE,
          .name = name};
}

// The message names only the component; callers log the exception's text themselves. An error
// already recorded under the name is kept, since try_emplace does not overwrite.
void RecordGatherError(
    UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& errors,
    const std::string& name) {
  errors.try_emplace(name, UpgradeState::UpgradeErrorEntry{
                               .error_message = fmt::format(
                                   "Failed to gather upgrade for {}", name)});
}

// An empty set means no filter, not no components. Tools that are not enabled are the exception:
// FindToolUpgrades() skips them when the set is empty.
bool Wanted(const NameSet& names, const std::string& name) {
  return names.empty() || names.contains(name);
}

// The version plugin ranges are checked against: a development build
// stands in for the version its repository pins.
base::Version ProgramVersionForPlugins(
    const config::proto::v1::TorvyConfig& config, bool& development_stand_in) {
  base::Version version = base::CliVersion();
  development_stand_in = base::IsDevelopmentBuild(version) &&
                         version.ToString().find("0.0.0") != std::string::npos;
  if (development_stand_in) {
    // For a development build reading 0.0.0 in a repository that pins 1.22.2, plugin ranges are
    // checked against 1.22.2. A pin that is missing or does not parse leaves the build's own
    // version in place, which the caller handles.
    if (auto pinned = base::Version::TryParse(config.cli().version())) {
      version = *pinned;
    }
  }
  return version;
}

void FindPluginUpgrades(
    context::AppContext& app, const NameSet& names, bool bypass_constraint,
    UpgradeState::Map<UpgradeState::UpgradeEntry>& upgrades,
    UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& errors,
    UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& lookup_failures) {
  std::shared_ptr<const config::proto::v1::TorvyConfig> config =
      app.TryGetTorvyConfigPb();
  bool development = false;
  const base::Version program = ProgramVersionForPlugins(*config, development);
  const std::string program_text = program.ToString();
  // A development build without a readable pin still reads 0.0.0 here, a version that most ranges
  // would reject. The range test is then waived so that plugin upgrades can still be offered.
  const bool accept_any =
      development && program_text.find("0.0.0") != std::string::npos;
  GetReleaseRunner runner = clients::MakeReleaseRunner(app);
  const fs::path repo_root = app.paths ? app.paths->repo_root : fs::path();
  for (const auto& source : config->plugins().sources()) {
    if (source.uri().empty() || source.implicit() ||
        !Wanted(names, source.id())) {
      continue;
    }
    // This one value is both compared with the latest release and reported as the current version,
    // so the two cannot disagree. The original ref takes precedence whenever the source has one.
    const std::string& ref =
        source.has_original_ref() ? source.original_ref() : source.ref();
    // Stays unset when the address does not parse as a GitHub repository, so the entry then
    // carries no owner and name to show.
    std::optional<std::string> display_name;
    std::string owner, name, rest;
    if (github::ParseGitHubRepo(source.uri(), owner, name, rest)) {
      display_name = fmt::format("{}/{}", owner, name);
    }
    spdlog::info("Querying latest version for plugin {}", source.id());
    std::string failure;
    const std::optional<plugins::LatestPluginVersion> latest =
        plugins::LookUpLatestPluginVersion(runner, repo_root, source.uri(),
                                           failure);
    if (!latest) {
      spdlog::debug("No latest version found for plugin {}", source.id());
      // An empty reason means that the look-up worked but found no release, which is only logged.
      // A reason goes to lookup_failures rather than errors, so the caller can tell a failed query
      // from a plugin whose requirement is unreadable.
      if (!failure.empty()) {
        lookup_failures.try_emplace(
            source.id(),
            UpgradeState::UpgradeErrorEntry{.error_message = std::move(failure),
                                            .display_name = display_name});
      }
      continue;
    }
    if (!IsNewerRelease(latest->version, ref)) {
      spdlog::debug("Plugin {} already up to date", source.id());
      continue;
    }
    const std::string& required = latest->required_torvy_version;
    const std::optional<bool> fits = base::TryInRange(program_text, required);
    // A requirement that is present but unreadable is an error even with bypass_constraint,
    // because this test comes before the bypass is considered.
    if (!fits && !required.empty()) {
      errors.try_emplace(
          source.id(),
          UpgradeState::UpgradeErrorEntry{
              .error_message = fmt::format(
                  "Failed to parse required_torvy_version {}", required),
              .display_name = display_name});
      continue;
    }
    // After the test above, fits can lack a value only when the plugin states no requirement, and
    // value_or(true) accepts that case. A plugin whose range excludes the program is logged and
    // left out, not recorded as an error.
    if (fits.value_or(true) || bypass_constraint || accept_any) {
      upgrades.try_emplace(source.id(), UpgradeState::UpgradeEntry{
                                            .latest = latest->version,
                                            .current = ref,
                                            .display_name = display_name});
    } else {
      spdlog::info(
          "Torvy version {} not compatible with plugin required_torvy_version "
          "{}",
          program_text, required);
    }
  }
}

void FindRuntimeUpgrades(
    context::AppContext& app, const NameSet& names,
    UpgradeState::Map<UpgradeState::UpgradeEntry>& upgrades,
    UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& errors) {
  std::shared_ptr<const config::proto::v1::TorvyConfig> config =
      app.TryGetTorvyConfigPb();
  std::shared_ptr<context::TorvyContext> torvy = app.TryGetTorvyContext();
  for (const runtimes::Runtime* runtime : torvy->GetRuntimes()) {
    const std::string name = runtime->name();
    if (!Wanted(names, name)) continue;
    try {
      bool enabled = false;
      for (const auto& entry : config->runtimes().enabled()) {
        const base::NameAtVersion parsed =
            base::ParseNameAtVersion(entry.name());
        // An entry marked with an exclamation does not count as enabled, so a held runtime gets no
        // offer. The search goes on past it, and a later unmarked entry of the same name still
        // counts.
        if (parsed.name == name && !parsed.exclamation) {
          enabled = true;
          break;
        }
      }
      const runtimes::RuntimeConfig& settings = runtime->GetConfig();
      // This test and the one for enabled come before any version is parsed. A system runtime or
      // one that is not enabled therefore records no error for version text that would not parse.
      if (settings.system_version == runtimes::SystemVersion::kAllowed ||
          settings.system_version == runtimes::SystemVersion::kRequired) {
        spdlog::debug("Runtime {} is system versioned or range", name);
        continue;
      }
      if (!enabled) continue;
      const base::Version known_good =
          base::Version::Parse(settings.known_good_version);
      const base::Version current = base::Version::Parse(settings.version);
      // The comparison is strict: 18.0.0 with a known-good 20.1.0 is offered 20.1.0, while an
      // equal or newer current version yields nothing, so a runtime is never moved back.
      if (known_good > current) {
        upgrades.try_emplace(name, UpgradeState::UpgradeEntry{
                                       .latest = settings.known_good_version,
                                       .current = settings.version});
      }
    } catch (const std::exception& e) {
      spdlog::error("Error gathering upgrade for {}: {}", name, e.what());
      RecordGatherError(errors, name);
    }
  }
}

// The upgrade of one explicitly enabled tool, if any. Throws for a version
// that does not read.
std::optional<UpgradeState::ToolUpgradeEntry> FindToolUpgrade(
    const tools::Tool& tool, const std::string& known_good_version,
    GetReleaseRunner& runner) {
  const std::string& current = tool.settings().version;
  // Parsed before any query, so an unreadable current version throws at once, even for a tool
  // whose packages alone could be upgraded.
  const base::Version current_version = base::Version::Parse(current);
  if (tool.SupportsQueryLatestVersion()) {
    tools::LatestVersionResult latest = tool.QueryLatestVersion(runner);
    // A version from the query settles the matter. With 1.5.0 in use, 1.5.0 queried and 1.6.0
    // known good, the result is no upgrade. The known-good version counts only when the tool
    // cannot be queried or the query returns no version.
    if (latest.version) {
      UpgradeState::ToolUpgradeEntry entry{
          .tool = {.latest = *latest.version, .current = current}};
      for (const tools::PackageUpdate& package : latest.package_updates) {
        entry.packages.insert_or_assign(
            package.name,
            UpgradeState::UpgradeEntry{.latest = package.latest_version,
                                       .current = package.current_version});
      }
      // Newer packages are enough for an offer even if the tool itself has not moved; its latest
      // and current versions may then be equal. In that case the queried version is not parsed at
      // all.
      if (!entry.packages.empty() ||
          base::Version::Parse(*latest.version) > current_version) {
        return entry;
      }
      return std::nullopt;
    }
  }
  if (base::Version::Parse(known_good_version) > current_version) {
    return UpgradeState::ToolUpgradeEntry{
        .tool = {.latest = known_good_version, .current = current}};
  }
  return std::nullopt;
}

void FindToolUpgrades(
    context::AppContext& app, const context::TorvyContext& torvy,
    const NameSet& names, const std::optional<fs::path>& apply_to,
    UpgradeState::SharedUpdater& tool_enables,
    UpgradeState::Map<UpgradeState::ToolUpgradeEntry>& upgrades,
    UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& errors) {
  std::shared_ptr<const config::proto::v1::TorvyConfig> config =
      app.TryGetTorvyConfigPb();
  GetReleaseRunner runner = clients::MakeReleaseRunner(app);
  const fs::path repo_root = app.paths ? app.paths->repo_root : fs::path();
  // The walk goes over definitions, not over the requested names, so a requested name without a
  // definition is passed over without an error.
  for (const auto& definition : config->tools().definitions()) {
    const std::string& name = definition.name();
    if (!Wanted(names, name)) continue;
    tools::Tool* tool = torvy.FindTool(name);
    if (tool == nullptr) continue;
    try {
      if (!tool->IsEnabled()) {
        // Tools are only enabled on request.
        if (names.empty()) continue;
        // The known-good version is the fallback, replaced when the tool can be queried and gives
        // a version. The entry has no current version because nothing is enabled yet.
        std::string version = tool->settings().known_good_version;
        if (tool->SupportsQueryLatestVersion()) {
          if (auto latest = tool->QueryLatestVersion(runner).version) {
            version = *latest;
          }
        }
        tool_enables.InsertToolEnable(
            name, UpgradeState::ToolUpgradeEntry{.tool = {.latest = version}});
        continue;
      }
      // Tools enabled for another component follow that component.
      if (definition.enabled_status() !=
          tools::proto::v1::ENABLED_STATUS_EXPLICIT) {
        continue;
      }
      // This test and the one for pinned tools come before FindToolUpgrade(), which may query for
      // releases, so no query is spent on a tool whose entry lies in another file or must not
      // move.
      if (!ValidateToolApplyTo(config->tools(), repo_root, name, apply_to)) {
        continue;
      }
      if (tool->settings().pinned) continue;
      if (auto entry =
              FindToolUpgrade(*tool, definition.known_good_version(), runner)) {
        upgrades.try_emplace(name, std::move(*entry));
      }
    } catch (const std::exception& e) {
      // One tool's bad version must not hide the others' upgrades.
      spdlog::error("Error gathering upgrade for tool {}: {}", name, e.what());
      RecordGatherError(errors, name);
    }
  }
}

}  // namespace

// Relative to the repository root, the same form as the relative positions that
// EnabledEntryLiesInApplyTo() compares it with.
fs::path DefaultApplyToFile() { return fs::path(".torvy") / "torvy.yaml"; }

bool IsNewerRelease(std::string_view tag, std::string_view ref) {
  const std::optional<base::Version> tag_version =
      plugins::TryParseRefAsVersion(tag);
  const std::optional<base::Version> ref_version =
      plugins::TryParseRefAsVersion(ref);
  // With two versions, an older release is refused: tag v1.2.0 against ref v1.3.0 gives false. If
  // either side is no version, such as a commit hash, there is no order to go by and any
  // difference counts as newer.
  if (tag_version && ref_version) return *tag_version > *ref_version;
  return tag != ref;
}

// Works through reflection, so any section fits whose list entries are messages with a name field.
// The first entry with the name decides the answer; later duplicates are not looked at.
bool EnabledEntryLiesInApplyTo(const google::protobuf::Message& section,
                               int field_number, std::string_view kind,
                               std::string_view name, const fs::path& repo_root,
                               const std::optional<fs::path>& apply_to) {
  const google::protobuf::FieldDescriptor* field =
      section.GetDescriptor()->FindFieldByNumber(field_number);
  // Checked before the loop because the reflection calls below are valid only for a repeated field
  // of messages. A wrong field number stops here.
  PRECONDITION(field != nullptr && field->is_repeated() &&
               field->type() ==
                   google::protobuf::FieldDescriptor::TYPE_MESSAGE);
  const google::protobuf::Reflection* reflection = section.GetReflection();
  const int size = reflection->FieldSize(section, field);
  for (int i = 0; i < size; ++i) {
    const google::protobuf::Message& entry =
        reflection->GetRepeatedMessage(section, field, i);
    const google::protobuf::FieldDescriptor* name_field =
        entry.GetDescriptor()->FindFieldByName("name");
    PRECONDITION(name_field != nullptr);
    if (base::ParseNameAtVersion(
            entry.GetReflection()->GetString(entry, name_field))
            .name != name) {
      continue;
    }
    const base::YamlPosition position =
        base::GetRepeatedFieldPosition(section, field_number, i);
    // Without a known file there is no telling whether the edit would reach this entry, so the
    // answer is no.
    if (position.error || position.file.empty()) return false;
    const fs::path file = fs::path(position.file).lexically_normal();
    if (file.is_absolute()) {
      // Joining paths with "/" keeps an absolute apply_to as it is and puts a relative one under
      // the root: /repo and sub/torvy.yaml give /repo/sub/torvy.yaml. With no apply_to, an entry
      // from an absolute path does not match.
      return apply_to && (repo_root / *apply_to).lexically_normal() == file;
    }
    // Both sides are normalised as text, so "./sub/torvy.yaml" equals "sub/torvy.yaml". The disk
    // is not consulted and links are not followed.
    return file ==
           (apply_to ? *apply_to : DefaultApplyToFile()).lexically_normal();
  }
  spdlog::error("Could not find upgradeable {} in enabled list {}", kind, name);
  return false;
}

bool ValidateToolApplyTo(const tools::proto::v1::ToolConfig& tools,
                         const fs::path& repo_root, std::string_view tool,
                         const std::optional<fs::path>& apply_to) {
  return EnabledEntryLiesInApplyTo(tools, kToolEnabledField, "tool", tool,
                                   repo_root, apply_to);
}

void GetLatestPlugins(
    context::AppContext& app, base::TaskManager& tasks, const NameSet& names,
    bool bypass_constraint,
    UpgradeState::Map<UpgradeState::UpgradeEntry>& upgrades,
    UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& errors,
    UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& lookup_failures) {
  // The names are copied into the task, while app and the three maps are held by reference. The
  // caller must keep those alive, and leave the maps unread, until the batch has run.
  tasks.AddTask(
      DiscoveryTask("Querying plugin versions", "plugin-upgrade",
                    "fetching plugins"),
      [&app, names, bypass_constraint, &upgrades, &errors, &lookup_failures] {
        FindPluginUpgrades(app, names, bypass_constraint, upgrades, errors,
                           lookup_failures);
      });
}

void GetLatestRuntimes(
    context::AppContext& app, base::TaskManager& tasks, const NameSet& names,
    UpgradeState::Map<UpgradeState::UpgradeEntry>& upgrades,
    UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& errors) {
  // Unlike the tool task, this one fetches the context when it runs, not when it is added.
  tasks.AddTask(DiscoveryTask("Querying runtime versions", "runtime-upgrade",
                              "fetching runtimes"),
                [&app, names, &upgrades, &errors] {
                  FindRuntimeUpgrades(app, names, upgrades, errors);
                });
}

void GetLatestTools(
    context::AppContext& app, base::TaskManager& tasks, const NameSet& names,
    const std::optional<fs::path>& apply_to,
    UpgradeState::SharedUpdater& tool_enables,
    UpgradeState::Map<UpgradeState::ToolUpgradeEntry>& upgrades,
    UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& errors) {
  // Taken when the task is added and copied into it as a shared pointer, so the context stays
  // alive until the task is done with the tools it finds there.
  std::shared_ptr<context::TorvyContext> torvy = app.TryGetTorvyContext();
  tasks.AddTask(
      DiscoveryTask("Querying tool versions", "tool-upgrade", "fetching tools"),
      [&app, torvy, names, apply_to, &tool_enables, &upgrades, &errors] {
        FindToolUpgrades(app, *torvy, names, apply_to, tool_enables, upgrades,
                         errors);
      });
}

}  // namespace torvy::cli
