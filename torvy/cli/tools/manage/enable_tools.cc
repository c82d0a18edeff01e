#include "torvy/cli/tools/manage/enable_tools.h"

#include <absl/container/flat_hash_set.h>
#include <absl/strings/str_join.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <variant>

#include "torvy/base/exceptions.h"
#include "torvy/base/version/name_at_version.h"
#include "torvy/base/yaml/edit.h"
#include "torvy/cli/clients/release_version_client.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/releases/release_lookup.h"
#include "torvy/cli/tools/tool.h"

namespace torvy::cli::tools::manage {
namespace {

const base::YamlKeyPath kEnabledPath = {"tools", "enabled"};
const base::YamlKeyPath kDisabledPath = {"tools", "disabled"};
const base::YamlKeyPath kRuntimesPath = {"tools", "runtimes"};

using NameVersion = std::pair<std::string, std::string>;

// `text` without any entry at `path` that fully matches `pattern`.
std::string RemoveAll(std::string text, const base::YamlKeyPath& path,
                      const std::string& pattern) {
  while (std::optional<std::string> removed =
             base::RemoveFromSequence(text, path, pattern, false)) {
    text = std::move(*removed);
  }
  return text;
}

// Where the edit got to, for the message of a failure.
enum class EditStage { kNotStarted, kVersions, kEntries };

}  // namespace

EnableToolsResult EnableTools(context::AppContext& app,
                              const std::vector<std::string>& requests) {
  if (requests.empty()) {
    spdlog::info("No tools specified; nothing to do");
    throw base::UserException("Must specify at least one tool name to enable.");
  }
  base::EnableRequests split = base::SplitEnableRequests(requests, "tool");
  std::map<std::string, std::string>& requested_versions = split.versioned;
  std::set<std::string>& unversioned = split.unversioned;
  std::set<std::string> seen = unversioned;
  for (const auto& [name, unused] : requested_versions) seen.insert(name);

  const std::shared_ptr<context::TorvyContext> torvy = app.GetTorvyContext();
  EnableToolsResult result;
  std::vector<NameVersion> to_enable;
  std::vector<NameVersion> runtimes_to_enable;
  std::map<std::string, std::pair<std::string, std::string>> updates;
  std::optional<GetReleaseRunner> runner;
  // A name defined twice is decided once, by the tool the context made of it.
  absl::flat_hash_set<std::string> decided;
  for (const ToolSettings& definition : torvy->definitions().tools) {
    const std::string& name = definition.name;
    if (!seen.contains(name) || !decided.insert(name).second) continue;
    const Tool* tool = torvy->FindTool(name);
    const ToolSettings& settings =
        tool != nullptr ? tool->settings() : definition;
    if (const auto* runtime = std::get_if<RuntimeProps>(&settings.source)) {
      if (!runtime->runtime_enabled) {
        base::ThrowUserException(
            "Cannot enable runtime '{}' via torvy tools enable. Do so via the "
            "runtimes section of your torvy config.",
            name);
      }
      requested_versions.erase(name);
      unversioned.erase(name);
      runtimes_to_enable.emplace_back(name, settings.version);
    } else if (auto found = requested_versions.find(name);
               found != requested_versions.end()) {
      const std::string& version = found->second;
      if (!settings.enabled) {
        to_enable.emplace_back(name, version);
      } else if (settings.version == version) {
        result.already_enabled.push_back(name);
      } else {
        updates.try_emplace(name, settings.version, version);
      }
      requested_versions.erase(found);
    } else if (unversioned.contains(name)) {
      if (settings.enabled) {
        result.already_enabled.push_back(name);
      } else {
        std::optional<std::string> latest;
        if (tool != nullptr) {
          if (!runner) runner.emplace(clients::MakeReleaseRunner(app));
          latest = tool->QueryLatestVersion(*runner).version;
        }
        to_enable.emplace_back(name,
                               latest ? *latest : settings.known_good_version);
      }
      unversioned.erase(name);
    }
  }
  for (const std::string& name : unversioned) result.undefined.push_back(name);
  for (const auto& [name, unused] : requested_versions) {
    result.undefined.push_back(name);
  }
  std::sort(result.undefined.begin(), result.undefined.end());
  std::sort(result.already_enabled.begin(), result.already_enabled.end());
  if (to_enable.empty() && updates.empty() && runtimes_to_enable.empty()) {
    return result;
  }

  std::sort(to_enable.begin(), to_enable.end());
  std::vector<std::string> entries;
  for (const auto& [name, version] : to_enable) {
    entries.push_back(base::JoinNameAtVersion(name, version));
  }
  for (const auto& [name, versions] : updates) {
    entries.push_back(base::JoinNameAtVersion(name, versions.second));
  }
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> updated_names;
  for (const auto& [name, unused] : updates) updated_names.push_back(name);
  std::vector<std::string> runtime_names;
  for (const auto& [name, unused] : runtimes_to_enable) {
    runtime_names.push_back(name);
  }

  // One read-modify-write: an updated tool's old entry goes in the same
  // write that adds its new one, so a failed write cannot lose it.
  EditStage stage = EditStage::kNotStarted;
  bool written = false;
  try {
    written = app.TryEditTorvyYaml(
        [&](const std::string& text) -> std::optional<std::string> {
          stage = EditStage::kVersions;
          std::string out = text;
          for (const std::string& name : updated_names) {
            out = RemoveAll(std::move(out), kEnabledPath,
                            base::VersionedEntryPattern(name));
          }
          stage = EditStage::kEntries;
          const auto remove_disabled =
              [&](const std::vector<NameVersion>& list) {
                for (const auto& [name, unused] : list) {
                  out = RemoveAll(std::move(out), kDisabledPath,
                                  base::EntryPattern(name));
                }
              };
          remove_disabled(to_enable);
          remove_disabled(runtimes_to_enable);
          for (const std::string& name : updated_names) {
            out = RemoveAll(std::move(out), kDisabledPath,
                            base::EntryPattern(name));
          }
          if (!runtime_names.empty()) {
            std::optional<std::string> with_runtimes = base::EditYamlSequence(
                std::move(out), kRuntimesPath, runtime_names);
            if (!with_runtimes) return std::nullopt;
            out = std::move(*with_runtimes);
          }
          // Only runtime tools: nothing to append, the text stands.
          if (entries.empty()) return out;
          return base::EditYamlSequence(std::move(out), kEnabledPath, entries);
        });
  } catch (const std::exception& e) {
    // An unreadable file is a failed edit like any other.
    spdlog::warn("Could not read torvy.yaml to edit it: {}", e.what());
  }
  if (!written) {
    if (!updated_names.empty() && stage != EditStage::kEntries) {
      base::ThrowUserException("Failed to update versions for tools: {}",
                               absl::StrJoin(updated_names, ", "));
    }
    base::ThrowUserException(
        "Failed to update .torvy/torvy.yaml with enabled tools: {}",
        absl::StrJoin(entries, ", "));
  }

  for (const auto& [name, versions] : updates) {
    result.updated.push_back({name, versions.first, versions.second});
  }
  result.enabled = std::move(to_enable);
  result.enabled.insert(result.enabled.end(), runtimes_to_enable.begin(),
                        runtimes_to_enable.end());
  return result;
}

}  // namespace torvy::cli::tools::manage
