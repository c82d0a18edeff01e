#include "torvy/cli/config/actions.h"

#include <absl/time/time.h>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "torvy/base/cron/cron.h"
#include "torvy/base/protobuf/enabled_list.h"
#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/base/protobuf/yaml_position.h"
#include "torvy/cli/config/names.h"
#include "torvy/cli/config/proto/v1/action.pb.h"

namespace torvy::cli::config {
namespace {

using proto::v1::ActionConfig;
using proto::v1::ActionDefinition;
using proto::v1::ActionTrigger;
using proto::v1::Schedule;

// Sorted, for binary search.
constexpr std::array<std::string_view, 28> kGitHooks = {"applypatch-msg",
                                                        "commit-msg",
                                                        "fsmonitor-watchman",
                                                        "p4-changelist",
                                                        "p4-post-changelist",
                                                        "p4-pre-submit",
                                                        "p4-prepare-changelist",
                                                        "post-applypatch",
                                                        "post-checkout",
                                                        "post-commit",
                                                        "post-index-change",
                                                        "post-merge",
                                                        "post-receive",
                                                        "post-rewrite",
                                                        "post-update",
                                                        "pre-applypatch",
                                                        "pre-auto-gc",
                                                        "pre-commit",
                                                        "pre-merge-commit",
                                                        "pre-push",
                                                        "pre-rebase",
                                                        "pre-receive",
                                                        "prepare-commit-msg",
                                                        "proc-receive",
                                                        "push-to-checkout",
                                                        "reference-transaction",
                                                        "sendemail-validate",
                                                        "update"};

std::string InvalidDuration(std::string_view field, std::string_view value) {
  return fmt::format(
      "has an invalid format for {}: '{}'. Should conform to either CRON or "
      "duration syntax (ex. 200ms).",
      field, value);
}

void ParseSchedule(const YAML::Node& node, google::protobuf::Message* message,
                   const google::protobuf::FieldDescriptor* field,
                   base::ProtoFromYaml& state, const base::YamlParser* parser,
                   base::YamlValidator* validator) {
  if (!node.IsDefined()) throw YAML::InvalidNode("schedule");
  Schedule schedule;
  if (node.IsMap()) {
    state.ParseMessage(node, &schedule, Schedule::descriptor(), parser,
                       validator);
  } else if (node.IsScalar()) {
    const std::string text = node.Scalar();
    try {
      base::CronExpression::Parse(text);
      schedule.set_cron(text);
    } catch (const base::CronParseException&) {
      absl::Duration duration;
      if (!absl::ParseDuration(text, &duration)) {
        state.AddError(node, InvalidDuration("schedule", text));
      } else if (duration < absl::ZeroDuration()) {
        state.AddError(
            node,
            fmt::format("has a negative duration for schedule: {}", text));
      }
      schedule.set_interval(text);
    }
  } else {
    state.AddError(node, "A schedule must be a map or scalar");
    return;
  }
  *static_cast<ActionTrigger*>(message)->mutable_schedule() =
      std::move(schedule);
  // The codec records positions only of the fields it reads itself; the
  // validation reports schedule rules here.
  state.SetFieldPosition(message, node, field);
}

class ErrorList {
 public:
  void Add(base::YamlPosition position, std::string text) {
    errors_.emplace_back(std::move(position), std::move(text));
  }
  void ThrowIfAny() {
    if (!errors_.empty()) {
      throw base::YamlParseException(std::move(errors_), kTorvyYaml);
    }
  }

 private:
  std::vector<base::YamlError> errors_;
};

void CheckDuration(const Schedule& schedule, int field_number,
                   std::string_view field, const std::string& value,
                   const std::string& id, ErrorList& errors) {
  if (value.empty()) return;
  absl::Duration duration;
  auto position = base::GetFieldPosition(schedule, field_number);
  if (!absl::ParseDuration(value, &duration)) {
    errors.Add(position,
               fmt::format("[{}] {}", id, InvalidDuration(field, value)));
  } else if (duration < absl::ZeroDuration()) {
    errors.Add(position, fmt::format("[{}] has a negative duration for {}: {}",
                                     id, field, value));
  }
}

void CheckSchedule(const ActionTrigger& trigger, const std::string& id,
                   ErrorList& errors) {
  const Schedule& schedule = trigger.schedule();
  auto position =
      base::GetFieldPosition(trigger, ActionTrigger::kScheduleFieldNumber);
  if (!schedule.has_cron() && !schedule.has_interval()) {
    errors.Add(position,
               fmt::format("[{}] must set either cron or interval", id));
  } else if (schedule.has_cron() && schedule.has_delay()) {
    errors.Add(position,
               fmt::format("[{}] delay may not be set with cron", id));
  } else if (schedule.has_cron() && schedule.has_interval()) {
    errors.Add(position,
               fmt::format("[{}] cannot set both cron and interval", id));
  }
  if (!schedule.cron().empty()) {
    try {
      base::CronExpression::Parse(schedule.cron());
    } catch (const base::CronParseException& e) {
      errors.Add(base::GetFieldPosition(schedule, Schedule::kCronFieldNumber),
                 fmt::format("[{}] Failed to parse CRON expression {}: {}", id,
                             schedule.cron(), e.what()));
    }
  }
  CheckDuration(schedule, Schedule::kIntervalFieldNumber, "interval",
                schedule.interval(), id, errors);
  CheckDuration(schedule, Schedule::kDelayFieldNumber, "delay",
                schedule.delay(), id, errors);
}

}  // namespace

bool IsGitHook(std::string_view name) {
  return std::binary_search(kGitHooks.begin(), kGitHooks.end(), name);
}

void Actions::AddHandler(base::YamlParser& parser,
                         base::YamlValidator& validator) {
  parser.AddFieldHandler(
      ActionTrigger::descriptor(), ActionTrigger::kScheduleFieldNumber,
      [parser = &parser, validator = &validator](
          const YAML::Node& node, google::protobuf::Message* message,
          const google::protobuf::FieldDescriptor* field,
          base::ProtoFromYaml& state) {
        ParseSchedule(node, message, field, state, parser, validator);
      });
  parser.AddFieldHandler(ActionConfig::descriptor(),
                         ActionConfig::kEnabledFieldNumber,
                         base::EnabledListHook(&validator));
}

void Actions::MergeEnabledAndDisabled(ActionConfig& target,
                                      const ActionConfig& source) {
  base::MergeEnabledDisabled(
      target, source, ActionConfig::kEnabledFieldNumber,
      ActionConfig::kDisabledFieldNumber,
      [](const google::protobuf::Message& entry) {
        return static_cast<const proto::v1::Enabled&>(entry).name();
      });
}

void Actions::ValidateDefinitions(const ActionConfig& actions) {
  ErrorList errors;
  std::set<std::string> ids;
  for (int i = 0; i < actions.definitions_size(); ++i) {
    const ActionDefinition& definition = actions.definitions(i);
    const std::string& id = definition.id();
    auto position = base::GetRepeatedFieldPosition(
        actions, ActionConfig::kDefinitionsFieldNumber, i);
    if (!ids.insert(id).second) {
      errors.Add(base::YamlPosition(kTorvyYaml, 0, 0),
                 fmt::format("[{}] {} is defined more than once", id, id));
    }
    // Ids also name the actions' log files: "a/../../x.y" passes the
    // character check, which looks only after the first ".".
    if (auto error = ValidateConfigName("action id", id)) {
      errors.Add(position, fmt::format("[{}] {}", id, *error));
    } else if (auto unsafe = CheckSafeName("action id", id)) {
      errors.Add(position, fmt::format("[{}] {}", id, *unsafe));
    }
    if (definition.run().empty()) {
      errors.Add(position, fmt::format("[{}] must define a 'run'", id));
    }
    if (!definition.run_from().empty()) {
      std::filesystem::path run_from(definition.run_from());
      auto run_from_position = base::GetFieldPosition(
          definition, ActionDefinition::kRunFromFieldNumber);
      if (run_from.has_root_directory()) {
        errors.Add(run_from_position,
                   fmt::format("[{}] run_from may not be an absolute path: {}",
                               id, definition.run_from()));
      } else if (std::any_of(run_from.begin(), run_from.end(),
                             [](const auto& part) { return part == ".."; })) {
        errors.Add(run_from_position,
                   fmt::format("[{}] run_from may not contain '..': {}", id,
                               definition.run_from()));
      }
    }
    for (int j = 0; j < definition.triggers_size(); ++j) {
      const ActionTrigger& trigger = definition.triggers(j);
      int kinds = (trigger.has_schedule() ? 1 : 0) +
                  (trigger.git_hooks().empty() ? 0 : 1) +
                  (trigger.files().empty() ? 0 : 1);
      if (kinds != 1) {
        errors.Add(base::GetRepeatedFieldPosition(
                       definition, ActionDefinition::kTriggersFieldNumber, j),
                   fmt::format("[{}] must set trigger to one of: git hooks, "
                               "schedule, or files",
                               id));
      }
      for (int k = 0; k < trigger.git_hooks_size(); ++k) {
        if (!IsGitHook(trigger.git_hooks(k))) {
          errors.Add(base::GetRepeatedFieldPosition(
                         trigger, ActionTrigger::kGitHooksFieldNumber, k),
                     fmt::format("[{}] '{}' is not a valid git_hook", id,
                                 trigger.git_hooks(k)));
        }
      }
      if (trigger.has_schedule()) CheckSchedule(trigger, id, errors);
    }
  }
  for (int k = 0; k < actions.enabled_size(); ++k) {
    const std::string& name = actions.enabled(k).name();
    if (!ids.contains(name)) {
      errors.Add(base::GetRepeatedFieldPosition(
                     actions, ActionConfig::kEnabledFieldNumber, k),
                 fmt::format("{} is not defined", name));
    }
  }
  for (int k = 0; k < actions.disabled_size(); ++k) {
    const std::string& name = actions.disabled(k);
    if (!ids.contains(name)) {
      errors.Add(base::GetRepeatedFieldPosition(
                     actions, ActionConfig::kDisabledFieldNumber, k),
                 fmt::format("{} is not defined", name));
    }
  }
  errors.ThrowIfAny();
}

}  // namespace torvy::cli::config
