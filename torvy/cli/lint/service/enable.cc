// Enable and Disable: switching linters on and off by line edits of
// .torvy/torvy.yaml, so every comment and every other entry stays.
#include <absl/strings/str_join.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/version/name_at_version.h"
#include "torvy/base/yaml/edit.h"
#include "torvy/cli/clients/release_version_client.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/linter_health.h"
#include "torvy/cli/lint/context/linter_metadata.h"
#include "torvy/cli/lint/service/service_impl.h"
#include "torvy/cli/releases/release_lookup.h"
#include "torvy/cli/tools/manage/enable_tools.h"
#include "torvy/cli/tools/tool.h"

namespace torvy::cli::lint::internal {
namespace {

// How long the version command of a linter just enabled may take.
constexpr int64_t kNotRunnableCheckMs = 60000;

const base::YamlKeyPath kEnabledPath = {"lint", "enabled"};
const base::YamlKeyPath kDisabledPath = {"lint", "disabled"};

using Editor = std::function<std::optional<std::string>(const std::string&)>;

// TryEditTorvyYaml(), with a file that cannot be read counted as a failed
// edit like any other.
bool EditTorvyYaml(context::AppContext& app, const Editor& edit) {
  try {
    return app.TryEditTorvyYaml(edit);
  } catch (const std::exception& e) {
    spdlog::warn("Could not read torvy.yaml to edit it: {}", e.what());
    return false;
  }
}

// `text` with the first entry at `path` that fully matches `pattern`
// removed; unchanged when there is none.
std::string RemoveFirst(std::string text, const base::YamlKeyPath& path,
                        const std::string& pattern) {
  std::optional<std::string> removed =
      base::RemoveFromSequence(text, path, pattern, false);
  return removed ? std::move(*removed) : std::move(text);
}

// Whether an entry at `path` of `text` fully matches `pattern`. A
// flow-style list ("[a, b]") is never edited, so an entry meant to leave it
// may still be there; writing the other list then would make a
// configuration that no longer loads.
bool StillListed(const std::string& text, const base::YamlKeyPath& path,
                 const std::string& pattern) {
  const std::optional<base::SequenceMatch> found =
      base::FindSequence(YAML::Load(text), path);
  if (!found) return false;
  for (const YAML::Node& entry : found->sequence) {
    if (entry.IsScalar() && RE2::FullMatch(entry.Scalar(), pattern)) {
      return true;
    }
  }
  return false;
}

// Every linter of the repository's configuration. A configuration that does
// not load throws its errors: read as the built-in one, it would make every
// name the user gave unknown.
std::unique_ptr<LintContext> RepositoryLintContext(context::AppContext& app) {
  const std::shared_ptr<const context::AppContext::TorvyConfig> config =
      app.GetTorvyConfigPb();
  return std::make_unique<LintContext>(
      app, app.GetTorvyContext(), config->lint(), app.TryGetSourceControl(),
      SessionType::kUnspecified, std::nullopt, false,
      std::vector<std::string>{});
}

bool IsEnabled(const Linter& linter) {
  return linter.definition().enabled && linter.command().enabled;
}

bool IsDisabled(const Linter& linter) {
  return linter.definition().disabled || !linter.command().enabled;
}

template <typename Field>
void SortField(Field& field) {
  std::sort(field.begin(), field.end());
}

// Entry patterns, the name taken literally. A bare name matches with a
// comment on its line too: an entry left behind in the other list would
// make a configuration that no longer loads ("cannot be both enabled and
// disabled").
constexpr char kCommentAfter[] = R"((\s+#.*)?)";

// `name` with any version, or bare.
std::string EnabledEntryPattern(const std::string& name) {
  const std::string quoted = RE2::QuoteMeta(name);
  return "(" + quoted + "@.*|" + quoted + kCommentAfter + ")";
}

std::string DisabledEntryPattern(const std::string& name) {
  return RE2::QuoteMeta(name) + kCommentAfter;
}

}  // namespace

grpc::Status LintServiceImpl::Disable(grpc::ServerContext* context,
                                      const pb::DisableRequest* request,
                                      pb::DisableResponse* response) {
  return HandleRpc(context, [&](Logger&) {
    const std::unique_ptr<LintContext> context_of_linters =
        RepositoryLintContext(app_context_);
    const LintContext& lint = *context_of_linters;
    if (request->linter().empty()) {
      throw base::UserException("Must specify at least one linter to disable");
    }
    // Taken literally: "name@version" is a name no linter has.
    std::set<std::string> requested(request->linter().begin(),
                                    request->linter().end());
    pb::DisableResponse::Error* error = response->mutable_error();
    std::vector<std::string> to_disable;
    for (const auto& [unused, linter] : lint.linters()) {
      const std::string& name = linter->definition().name;
      if (!requested.contains(name)) continue;
      if (IsDisabled(*linter)) {
        error->add_already_disabled_linter(name);
      } else {
        to_disable.push_back(name);
      }
      requested.erase(name);
    }
    for (const std::string& name : requested) error->add_undefined_linter(name);
    SortField(*error->mutable_undefined_linter());
    SortField(*error->mutable_already_disabled_linter());
    std::sort(to_disable.begin(), to_disable.end());
    for (const std::string& name : to_disable) {
      response->add_disabled_linter(name);
    }
    if (to_disable.empty()) return grpc::Status::OK;

    const bool written =
        EditTorvyYaml(app_context_, [&](const std::string& text) {
          std::string out = text;
          for (const std::string& name : to_disable) {
            out = RemoveFirst(std::move(out), kEnabledPath,
                              EnabledEntryPattern(name));
            if (StillListed(out, kEnabledPath, EnabledEntryPattern(name))) {
              return std::optional<std::string>();
            }
          }
          return base::EditYamlSequence(std::move(out), kDisabledPath,
                                        to_disable);
        });
    if (!written) {
      base::ThrowUserException(
          "Failed to update .torvy/torvy.yaml with disabled linters: {}",
          absl::StrJoin(to_disable, ", "));
    }
    return grpc::Status::OK;
  });
}

grpc::Status LintServiceImpl::Enable(grpc::ServerContext* context,
                                     const pb::EnableRequest* request,
                                     pb::EnableResponse* response) {
  return HandleRpc(context, [&](Logger&) {
    if (request->linter().empty()) {
      throw base::UserException("Must specify at least one linter to enable");
    }
    base::EnableRequests requests = base::SplitEnableRequests(
        {request->linter().begin(), request->linter().end()}, "linter");
    std::map<std::string, std::string>& versioned = requests.versioned;
    std::set<std::string>& plain = requests.unversioned;

    const std::unique_ptr<LintContext> context_of_linters =
        RepositoryLintContext(app_context_);
    const LintContext& lint = *context_of_linters;
    std::vector<std::pair<std::string, std::string>> to_enable;
    std::map<std::string, std::pair<std::string, std::string>> updates;
    std::map<std::string, RecommendedConfig> recommended;
    std::set<std::string> tools;
    std::vector<const Linter*> pending;
    const auto enable_at = [&](const Linter& linter,
                               const std::string& version) {
      const LinterDefinition& definition = linter.definition();
      to_enable.emplace_back(definition.name, version);
      RecommendedConfig config = GetRecommendedConfigToDump(linter, version);
      if (config.plugin_config || config.other_config) {
        recommended.try_emplace(definition.name, std::move(config));
      }
      for (const std::string& tool_name : definition.tools) {
        if (tool_name == definition.name) continue;
        // An undefined tool goes to the tool step, which reports it.
        const tools::Tool* tool = lint.torvy_context()->FindTool(tool_name);
        if (tool != nullptr && tool->IsEnabled()) continue;
        tools.insert(tool_name);
      }
    };

    pb::EnableResponse::Error* error = response->mutable_error();
    for (const auto& [unused, linter] : lint.linters()) {
      const LinterDefinition& definition = linter->definition();
      const std::string& name = definition.name;
      if (auto found = versioned.find(name); found != versioned.end()) {
        const std::string& version = found->second;
        if (!IsEnabled(*linter)) {
          enable_at(*linter, version);
        } else if (version == definition.version) {
          error->add_already_enabled_linter(name);
        } else {
          updates.try_emplace(name, definition.version, version);
        }
        versioned.erase(found);
      } else if (plain.contains(name)) {
        if (!IsEnabled(*linter)) {
          pending.push_back(linter.get());
        } else {
          error->add_already_enabled_linter(name);
        }
        plain.erase(name);
      }
    }
    for (const auto& [name, unused] : versioned)
      error->add_undefined_linter(name);
    for (const std::string& name : plain) error->add_undefined_linter(name);
    SortField(*error->mutable_undefined_linter());
    SortField(*error->mutable_already_enabled_linter());

    if (!pending.empty()) {
      std::set<std::string> names;
      for (const Linter* linter : pending)
        names.insert(linter->definition().name);
      const auto start = std::chrono::steady_clock::now();
      GetReleaseRunner runner = clients::MakeReleaseRunner(app_context_);
      const std::map<std::string, std::string> validated =
          QueryValidatedVersions(runner, names, request->bypass_validated());
      std::vector<std::string> unknown;
      const std::filesystem::path repo_root =
          app_context_.paths ? app_context_.paths->repo_root
                             : std::filesystem::path();
      for (const Linter* linter : pending) {
        const std::string& name = linter->definition().name;
        std::optional<std::string> hint;
        if (auto found = validated.find(name); found != validated.end()) {
          hint = found->second;
        }
        // As init does: another version would fail on the project's settings.
        ProjectVersionChoice own =
            ProjectVersion(linter->definition(), repo_root);
        if (own.note) spdlog::warn("{}", *own.note);
        if (own.version) hint = own.version;
        const std::optional<std::string> target =
            QueryLatestMetadata(*linter, hint, runner).TargetVersion();
        if (linter->definition().InstallsNothing()) {
          enable_at(*linter, "");
        } else if (target) {
          enable_at(*linter, *target);
        } else {
          unknown.push_back(name);
        }
      }
      if (std::optional<std::string> notice =
              clients::UnansweredLookupNotice(start)) {
        response->add_notices(*notice);
      }
      // Dropping such a linter behind an OK answer would tell the user it
      // was enabled.
      if (!unknown.empty()) {
        std::sort(unknown.begin(), unknown.end());
        base::ThrowUserException(
            "No version of {} is known; enable it with a version, as "
            "name@version",
            absl::StrJoin(unknown, ", "));
      }
    }
    if (to_enable.empty() && updates.empty()) return grpc::Status::OK;
    // The tools go first: when they cannot be enabled, no linter that
    // needs them is.
    if (!tools.empty()) {
      const tools::manage::EnableToolsResult enabled_tools =
          tools::manage::EnableTools(
              app_context_,
              std::vector<std::string>(tools.begin(), tools.end()));
      for (const auto& [name, version] : enabled_tools.enabled) {
        pb::EnabledTool* tool = response->add_enabled_tool();
        tool->set_name(name);
        tool->set_version(version);
      }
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

    // One edit: an updated linter's old entry goes in the same write that
    // adds its new one, so a failed write cannot lose it.
    const bool written =
        EditTorvyYaml(app_context_, [&](const std::string& text) {
          std::string out = text;
          for (const auto& [name, unused] : updates) {
            out = RemoveFirst(std::move(out), kEnabledPath,
                              EnabledEntryPattern(name));
          }
          for (const auto& [name, unused] : to_enable) {
            out = RemoveFirst(std::move(out), kDisabledPath,
                              DisabledEntryPattern(name));
            if (StillListed(out, kDisabledPath, DisabledEntryPattern(name))) {
              return std::optional<std::string>();
            }
          }
          for (const auto& [name, unused] : updates) {
            out = RemoveFirst(std::move(out), kDisabledPath,
                              DisabledEntryPattern(name));
            if (StillListed(out, kDisabledPath, DisabledEntryPattern(name))) {
              return std::optional<std::string>();
            }
          }
          return base::EditYamlSequence(std::move(out), kEnabledPath, entries);
        });
    if (!written) {
      base::ThrowUserException(
          "Failed to update .torvy/torvy.yaml with enabled linters: {}",
          absl::StrJoin(entries, ", "));
    }

    std::map<std::string, std::string> config_paths;
    for (const auto& [name, config] : recommended) {
      if (std::optional<std::filesystem::path> path =
              DumpRecommendedConfig(*app_context_.paths, config)) {
        config_paths.emplace(name, path->string());
      }
    }
    for (const auto& [name, versions] : updates) {
      pb::UpdatedLinter* updated = response->add_updated_linter();
      updated->set_name(name);
      updated->set_old_version(versions.first);
      updated->set_new_version(versions.second);
    }
    for (const auto& [name, version] : to_enable) {
      pb::EnabledLinter* enabled = response->add_enabled_linter();
      enabled->set_name(name);
      if (!version.empty()) enabled->set_version(version);
      if (auto found = config_paths.find(name); found != config_paths.end()) {
        enabled->set_config_path(found->second);
      }
      // Enabled as asked, but a tool missing here would fail every run.
      if (auto found = lint.linters().find(name);
          found != lint.linters().end()) {
        if (std::optional<std::string> why =
                WhyNotInstalledHere(*found->second, kNotRunnableCheckMs)) {
          enabled->set_not_runnable(*why);
        }
      }
    }
    return grpc::Status::OK;
  });
}

}  // namespace torvy::cli::lint::internal
