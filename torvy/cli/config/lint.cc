#include "torvy/cli/config/lint.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/protobuf/enabled_list.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/base/version/name_at_version.h"
#include "torvy/base/version/range.h"
#include "torvy/cli/config/names.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"

namespace torvy::cli::config {
namespace {

namespace lint_pb = torvy::cli::lint::proto::v1;
namespace tools_pb = torvy::cli::tools::proto::v1;

// The merge passes entries as plain messages, hence the parameter type. The unchecked cast holds
// because this function is used just for elements of `enabled`.
std::string LintEntryKey(const google::protobuf::Message& entry) {
  return base::ParseNameAtVersion(
             static_cast<const lint_pb::Enabled&>(entry).name())
      .name;
}

void AppendUnique(google::protobuf::RepeatedPtrField<std::string>& list,
                  const std::string& value) {
  for (const auto& existing : list) {
    if (existing == value) return;
  }
  list.Add(std::string(value));
}

}  // namespace

void Lint::AddHandler(base::YamlParser& parser,
                      base::YamlValidator& validator) {
  parser.AddFieldHandler(lint_pb::LintConfig::descriptor(),
                         lint_pb::LintConfig::kEnabledFieldNumber,
                         base::EnabledListHook(&validator));
  // CheckEnabledAndDisabled compares these entries with definition names as written, so one
  // carrying a version would match no definition.
  validator.AddFieldHandler(
      lint_pb::LintConfig::descriptor(),
      lint_pb::LintConfig::kDisabledFieldNumber, [](const std::string& entry) {
        return base::CheckDisabledEntryHasNoVersion(entry);
      });
  validator.AddFieldHandler(
      lint_pb::LinterDefinition::descriptor(),
      lint_pb::LinterDefinition::kNameFieldNumber,
      [](const std::string& name) -> std::optional<std::string> {
        if (!IsRuntimeTypeName(name)) return std::nullopt;
        return fmt::format(
            "linter '{0}' cannot share a name with the '{0}' "
            "runtime",
            name);
      });
  validator.AddFieldHandler(
      lint_pb::LinterCommandDefinition::descriptor(),
      lint_pb::LinterCommandDefinition::kVersionFieldNumber,
      [](const std::string& version) -> std::optional<std::string> {
        if (version.empty()) return std::nullopt;
        try {
          // Only whether the range reads matters, not the answer.
          (void)base::InRange("1.0.0", version);
          return std::nullopt;
        } catch (const base::RangeVersionException&) {
        } catch (const std::invalid_argument&) {
        }
        // Both handlers fall through to here, so either exception means an unreadable range.
        return fmt::format("version '{0}' is not a valid semver range",
                           version);
      });
}

void Lint::MergeEnabledAndDisabled(lint_pb::LintConfig& lower,
                                   lint_pb::LintConfig& higher) {
  base::MergeEnabledDisabled(
      lower, higher, lint_pb::LintConfig::kEnabledFieldNumber,
      lint_pb::LintConfig::kDisabledFieldNumber, LintEntryKey);
}

void Lint::CheckEnabledAndDisabled(proto::v1::TorvyConfig& config) {
  lint_pb::LintConfig& lint = *config.mutable_lint();
  std::set<std::string> enabled;
  for (const auto& entry : lint.enabled()) enabled.insert(LintEntryKey(entry));
  std::set<std::string> disabled(lint.disabled().begin(),
                                 lint.disabled().end());
  // Tested before the loop, so a config refused here keeps its definitions as they were.
  if (!lint.linters().empty()) {
    throw base::UserException(
        "Linters is deprecated. Should be empty after OnParsed");
  }
  for (auto& definition : *lint.mutable_definitions()) {
    // Presence is tested, not the value: a definition that says `enabled: false` stays off even
    // when the list names it.
    if (!definition.has_enabled() && enabled.contains(definition.name())) {
      definition.set_enabled(true);
    }
    if (!definition.has_disabled() && disabled.contains(definition.name())) {
      definition.set_disabled(true);
    }
    // Looks at the combined result, so a list entry can also clash with a flag written in the
    // definition, as `disabled: [a]` does with `enabled: true` on `a`.
    if (definition.enabled() && definition.disabled()) {
      throw base::UserException(fmt::format(
          "'{}' is listed as both enabled and disabled", definition.name()));
    }
    // EnableLinterTools finds the main tool by walking `tools`, so it must be listed there:
    // `black` with tools `[isort]` becomes `[isort, black]`.
    if (definition.has_main_tool()) {
      bool listed = false;
      for (const auto& tool : definition.tools()) {
        listed = listed || tool == definition.main_tool();
      }
      if (!listed) definition.add_tools(definition.main_tool());
    } else {
      // Without a written main tool, the tool named like the linter takes the role. If there is
      // none, the linter's tools all count as dependencies.
      for (const auto& tool : definition.tools()) {
        if (tool == definition.name()) {
          definition.set_main_tool(tool);
          break;
        }
      }
    }
  }
}

void Lint::EnableLinterTools(proto::v1::TorvyConfig& config) {
  // The names alone matter below: a tool listed by the user keeps its own version and enabled
  // state.
  std::map<std::string, std::string> explicit_tools;
  if (config.has_tools()) {
    for (const auto& entry : config.tools().enabled()) {
      auto parsed = base::ParseNameAtVersion(entry.name());
      explicit_tools.emplace(parsed.name, parsed.version);
    }
  }

  struct EnabledLinter {
    std::string version;
    std::vector<std::string> packages;
  };
  std::map<std::string, EnabledLinter> linters;
  for (const auto& entry : config.lint().enabled()) {
    auto parsed = base::ParseNameAtVersion(entry.name());
    EnabledLinter linter{parsed.version.empty() ? "SYSTEM" : parsed.version,
                         {entry.packages().begin(), entry.packages().end()}};
    linters.emplace(parsed.name, std::move(linter));
  }

  struct MainTool {
    std::vector<std::string> linters;
    std::optional<std::string> version;
  };
  std::map<std::string, MainTool> main_tools;
  std::set<std::string> dependency_tools;
  for (const auto& definition : config.lint().definitions()) {
    if (!definition.enabled()) continue;
    // A definition enabled by its own layer, without a list entry, runs the
    // system's tool and brings no packages.
    auto [it, inserted] =
        linters.try_emplace(definition.name(), EnabledLinter{"SYSTEM", {}});
    EnabledLinter& linter = it->second;
    for (const auto& package : definition.extra_packages()) {
      auto parsed = base::ParseNameAtVersion(package);
      if (!parsed.version.empty() && !parsed.exclamation) {
        linter.packages.push_back(fmt::format("{}!", package));
      } else {
        linter.packages.push_back(package);
      }
    }
    for (const auto& tool : definition.tools()) {
      if (definition.has_main_tool() && definition.main_tool() == tool) {
        MainTool& main = main_tools[tool];
        main.linters.push_back(definition.name());
        // When linters share a main tool, the first enabled definition sets its version and later
        // ones add just their packages.
        if (!main.version) main.version = linter.version;
      } else {
        dependency_tools.insert(tool);
      }
    }
  }

  for (auto& tool : *config.mutable_tools()->mutable_definitions()) {
    // Main tools are tested first, so a tool that is also another linter's dependency still takes
    // the linter's version.
    if (auto main = main_tools.find(tool.name()); main != main_tools.end()) {
      if (!explicit_tools.contains(tool.name())) {
        tool.set_enabled(true);
        tool.set_enabled_status(tools_pb::ENABLED_STATUS_IMPLICIT_MAIN);
        tool.set_version(*main->second.version);
      }
      // Stands outside the check above because an explicitly listed tool still needs its linters'
      // packages.
      for (const auto& linter : main->second.linters) {
        for (const auto& package : linters[linter].packages) {
          AppendUnique(*tool.mutable_extra_packages(), package);
        }
      }
    } else if (dependency_tools.contains(tool.name()) &&
               !explicit_tools.contains(tool.name())) {
      tool.set_enabled(true);
      tool.set_enabled_status(tools_pb::ENABLED_STATUS_IMPLICIT_DEPENDENCY);
      // A dependency has no linter version to follow, so its own known good one is used.
      tool.set_version(tool.known_good_version());
    }
  }
}

}  // namespace torvy::cli::config
