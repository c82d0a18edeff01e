// Message-to-YAML emitter: writes any protocol-buffer message as YAML by
// reflection, in the order and compact forms that the schema options of
// torvy/base/proto/v1/options.proto ask for. Positions are never written.
//
// Problems (misconfigured options, groups) are collected while the whole
// tree is built; ToYamlNode() throws them together.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace YAML {
class Node;
}  // namespace YAML

namespace google::protobuf {
class FieldDescriptor;
class Message;
class Reflection;
}  // namespace google::protobuf

namespace torvy::base {

// The message as a YAML node. Throws std::runtime_error with every recorded
// problem, one per line.
YAML::Node ToYamlNode(const google::protobuf::Message& message);

// The message as YAML text, written with the emitter's default settings.
std::string ToYamlString(const google::protobuf::Message& message);

// Converts `message` into `node`, appending problems to `errors`.
void ToYaml(const google::protobuf::Message& message, YAML::Node& node,
            std::vector<std::string>& errors);

// Writes the listed fields of `message`, in the given order, into `node`.
// Map entries are written in ascending order of their keys (numeric for
// integer keys, byte-wise for strings), so that equal messages always give
// equal text.
void FieldsToYaml(
    const google::protobuf::Reflection* reflection,
    const google::protobuf::Message& message,
    const std::vector<const google::protobuf::FieldDescriptor*>& fields,
    YAML::Node& node, std::vector<std::string>& errors);

// Writes the value of a singular field (or of a map entry's key or value
// field) into `node`.
void FieldToYaml(const google::protobuf::Reflection* reflection,
                 const google::protobuf::Message& message,
                 const google::protobuf::FieldDescriptor* field,
                 YAML::Node& node, std::vector<std::string>& errors);

// The sort key of an element of a `sort_as_map` field: its `id`, else its
// `name`.
std::string SortAsMapKey(const google::protobuf::Message& element,
                         std::vector<std::string>& errors);

// EnumValueYamlName()
//
// The YAML form of an enum value: without the type's prefix and in lower
// case ("LINT_LEVEL_ERROR" of LintLevel gives "error"), or unchanged when
// it lacks the prefix.
std::string EnumValueYamlName(std::string_view value_name,
                              std::string_view type_name);

}  // namespace torvy::base
