// The configuration side of the `notifications` section: how long
// notifications sleep per client type and priority.
#pragma once

#include <optional>
#include <string>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace YAML {
class Node;
}  // namespace YAML

namespace torvy::base {
struct YamlParser;
struct YamlValidator;
}  // namespace torvy::base

namespace torvy::cli::config {

class Notifications {
 public:
  // Registers the checks of the section and the hook of `sleep`; with
  // `is_default` the section must name every client type exactly once.
  // Both registries must outlive the parse.
  static void AddHandler(base::YamlParser& parser,
                         base::YamlValidator& validator, bool is_default);

  // Message checks; each returns the first problem, or nothing.
  static std::optional<std::string> ValidateClientTypes(
      const google::protobuf::Message& config);
  static std::optional<std::string> ValidateDefaultNotifications(
      const google::protobuf::Message& config);
  static std::optional<std::string> ValidateSleepConfig(
      const google::protobuf::Message& sleep);

  // The section as the configuration file writes it: `sleep` maps client
  // type to priority to duration directly, keys in order.
  static YAML::Node ToFileYaml(const google::protobuf::Message& config);
};

}  // namespace torvy::cli::config
