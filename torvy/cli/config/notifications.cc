/*
 * Reads, checks and writes the `notifications` section, whose file form leaves out a level that
 * the protobuf message has. AddHandler registers a field hook, which builds each client's entry
 * through ParseSleep, and message checks that look at the client and priority names. ToFileYaml
 * goes the other way and drops the extra level again. The checks return text only; ParseSleep adds
 * a position by tying the text to a YAML node.
 */
#include "torvy/cli/config/notifications.h"

#include <absl/time/time.h>
#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <string>

#include "torvy/base/protobuf/conversion.h"
#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/cli/config/proto/v1/notification.pb.h"
#include "torvy/cli/proto/v1/metadata.pb.h"
#include "torvy/cli/proto/v1/notification.pb.h"

namespace torvy::cli::config {
namespace {

using proto::v1::NotificationConfig;

// The file writes client, priority, duration, while the message has a `priority` field between
// client and durations. Each client's value is therefore parsed as if it were that field of a new
// SleepConfig: `{cli: {low: 1h}}` ends up as sleep["cli"].priority["low"] = "1h".
void ParseSleep(const YAML::Node& node, google::protobuf::Message* message,
                const google::protobuf::FieldDescriptor* field,
                base::ProtoFromYaml& state, const base::YamlParser* parser,
                base::YamlValidator* validator) {
  // Only a map field with message values has the shape that the code below relies on.
  if (!field->is_map() || field->message_type()->map_value()->type() !=
                              google::protobuf::FieldDescriptor::TYPE_MESSAGE) {
    return;
  }
  // A key without a value gives a null node, which is no map either, so a bare `sleep:` is an
  // error and not an empty section.
  if (!node.IsMap()) {
    state.AddError(node,
                   "The top level of a notification config should be a map");
    return;
  }
  // Valid because AddHandler ties this hook to the NotificationConfig descriptor; registering it
  // for another message type would break the cast.
  auto& config = static_cast<NotificationConfig&>(*message);
  const auto* entry_type = field->message_type();
  for (const auto& pair : node) {
    NotificationConfig::SleepConfig sleep;
    std::string key;
    {
      // Read the key through the codec so that its checks apply.
      std::unique_ptr<google::protobuf::Message> entry(
          google::protobuf::MessageFactory::generated_factory()
              ->GetPrototype(entry_type)
              ->New());
      state.ParseScalarField(pair.first, entry.get(), entry_type->map_key(),
                             validator);
      key = entry->GetReflection()->GetString(*entry, entry_type->map_key());
    }
    // The parser is passed on so that hooks also apply to the nested priority map.
    state.ParseField(
        pair.second, &sleep,
        NotificationConfig::SleepConfig::descriptor()->FindFieldByNumber(
            NotificationConfig::SleepConfig::kPriorityFieldNumber),
        parser, validator);
    // Checking here places the error at this client's value. The entry is stored even when it
    // fails, and the loop goes on, so later clients are still read. A client named twice keeps the
    // later value, since the assignment replaces the entry.
    if (auto error = Notifications::ValidateSleepConfig(sleep)) {
      state.AddError(pair.second, *error);
    }
    (*config.mutable_sleep())[key] = std::move(sleep);
  }
}

}  // namespace

// Names go through the codec's enum lookup, so "CLI" and "CLIENT_TYPE_CLI" are accepted as well as
// "cli". Protobuf maps have no fixed order, so with several bad names the one reported can vary.
std::optional<std::string> Notifications::ValidateClientTypes(
    const google::protobuf::Message& message) {
  const auto& config = static_cast<const NotificationConfig&>(message);
  for (const auto& [key, value] : config.sleep()) {
    if (base::FindEnumValue(cli::proto::v1::ClientType_descriptor(), key) ==
        nullptr) {
      return fmt::format("'{}' is not a valid client type", key);
    }
  }
  return std::nullopt;
}

std::optional<std::string> Notifications::ValidateDefaultNotifications(
    const google::protobuf::Message& message) {
  // Names come first, so an unknown client is reported by name even when the count is wrong too.
  if (auto error = ValidateClientTypes(message)) return error;
  const auto& config = static_cast<const NotificationConfig&>(message);
  // One enum value, the unspecified one, is not expected in the default. An enum of three values
  // therefore asks for two entries.
  const int expected =
      cli::proto::v1::ClientType_descriptor()->value_count() - 1;
  const int actual = static_cast<int>(config.sleep().size());
  if (actual != expected) {
    return fmt::format(
        "default notification config should contain {} values to match the "
        "number of client types, but instead has {}",
        expected, actual);
  }
  return std::nullopt;
}

std::optional<std::string> Notifications::ValidateSleepConfig(
    const google::protobuf::Message& message) {
  const auto& sleep =
      static_cast<const NotificationConfig::SleepConfig&>(message);
  for (const auto& [key, value] : sleep.priority()) {
    if (base::FindEnumValue(cli::proto::v1::Priority_descriptor(), key) ==
        nullptr) {
      return fmt::format("'{}' is not a valid priority", key);
    }
    // An empty duration is accepted and must be skipped here, because ParseDuration rejects an
    // empty string.
    if (value.empty()) continue;
    absl::Duration duration;
    // Abseil's format has no unit for days: "1h30m", "1.5h", "0" and "inf" parse, "1d" does not.
    if (!absl::ParseDuration(value, &duration)) {
      return fmt::format("has an invalid format for duration: {}", value);
    }
    // Zero passes; only durations below it are refused.
    if (duration < absl::ZeroDuration()) {
      return fmt::format("has a negative duration for schedule: {}", value);
    }
  }
  return std::nullopt;
}

void Notifications::AddHandler(base::YamlParser& parser,
                               base::YamlValidator& validator,
                               bool is_default) {
  validator.AddMessageHandler(
      NotificationConfig::descriptor(),
      is_default ? ValidateDefaultNotifications : ValidateClientTypes);
  validator.AddMessageHandler(NotificationConfig::SleepConfig::descriptor(),
                              ValidateSleepConfig);
  // The hook holds pointers to both registries and uses them when `sleep` is read, long after this
  // function has returned.
  parser.AddFieldHandler(
      NotificationConfig::descriptor(), NotificationConfig::kSleepFieldNumber,
      [parser = &parser, validator = &validator](
          const YAML::Node& node, google::protobuf::Message* message,
          const google::protobuf::FieldDescriptor* field,
          base::ProtoFromYaml& state) {
        ParseSleep(node, message, field, state, parser, validator);
      });
}

YAML::Node Notifications::ToFileYaml(const google::protobuf::Message& message) {
  const auto& config = static_cast<const NotificationConfig&>(message);
  // Copied into a std::map because the iteration order of a protobuf map is unspecified; without
  // the copy the same settings could be written in a different order each time.
  const std::map<std::string, NotificationConfig::SleepConfig> clients(
      config.sleep().begin(), config.sleep().end());
  YAML::Node node(YAML::NodeType::Map);
  for (const auto& [client, sleep] : clients) {
    YAML::Node priorities(YAML::NodeType::Map);
    const std::map<std::string, std::string> sorted(sleep.priority().begin(),
                                                    sleep.priority().end());
    for (const auto& [priority, duration] : sorted) {
      priorities[priority] = duration;
    }
    node[client] = priorities;
  }
  YAML::Node section(YAML::NodeType::Map);
  section["sleep"] = node;
  return section;
}

}  // namespace torvy::cli::config
