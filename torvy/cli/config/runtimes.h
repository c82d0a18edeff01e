// The configuration side of the `runtimes` section: its YAML hooks, and the
// resolution of which runtimes are enabled at which version.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace YAML {
class Node;
}  // namespace YAML

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace torvy::base {
class ProtoFromYaml;
struct YamlParser;
struct YamlValidator;
}  // namespace torvy::base

namespace torvy::cli::config {
namespace proto::v1 {
class TorvyConfig;
}  // namespace proto::v1

class Runtimes {
 public:
  // For the built-in default documents: also requires known_good_version.
  static void AddDefaultHandler(base::YamlParser& parser,
                                base::YamlValidator& validator);
  // For every other document.
  static void AddOverrideHandler(base::YamlParser& parser,
                                 base::YamlValidator& validator);

  // The check of an enabled entry's "name@version".
  static std::optional<std::string> ValidateEnabledName(
      const std::string& value);

  // Resolves the enabled runtimes and their versions in place. Throws
  // YamlParseException, RangeVersionException or std::runtime_error.
  static void Validate(proto::v1::TorvyConfig& config);

  // Runtimes enabled only because something needs them, by name.
  static std::map<std::string, std::string> GetImplicitlyEnabledRuntimes(
      const proto::v1::TorvyConfig& config);

  // The hook of `shims` lists, shared with tool definitions: a string is a
  // shim whose name and target are both that string.
  static void ParseShims(const YAML::Node& node,
                         google::protobuf::Message* message,
                         const google::protobuf::FieldDescriptor* field,
                         base::ProtoFromYaml& state,
                         const base::YamlParser* parser,
                         base::YamlValidator* validator);
};

}  // namespace torvy::cli::config
