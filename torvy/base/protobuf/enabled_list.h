// Enabled and disabled lists: configuration sections select items by name
// with a list of entries (`enabled`) and a list of names (`disabled`).
// ParseEnabledList reads the short entry forms; MergeEnabledDisabled lays a
// later layer's lists over an earlier one's.
#pragma once

#include <functional>
#include <string>

#include "torvy/base/protobuf/yaml_hooks.h"

namespace YAML {
class Node;
}  // namespace YAML

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace torvy::base {

// ParseEnabledList()
//
// Parse hook for an `enabled` field: each element is a name ("eslint@8") or
// a one-key mapping from the name to the entry's other fields
// ({prettier: {packages: [a]}}). The first field of the entry type is the
// name. `validator` (may be null) checks the entries' own fields.
void ParseEnabledList(const YAML::Node& node,
                      google::protobuf::Message* message,
                      const google::protobuf::FieldDescriptor* field,
                      ProtoFromYaml& state, YamlValidator* validator);

// The hook above with the section's validator bound, for
// YamlParser::AddFieldHandler.
ParseHook EnabledListHook(YamlValidator* validator);

// MergeEnabledDisabled()
//
// Merges the enabled (entries) and disabled (names) lists of `source` into
// those of `destination`, matching entries by `name_of`. A later layer can
// enable what an earlier one disabled and the reverse. Throws
// YamlParseException when `source` lists a name as both enabled and
// disabled; `destination` is then unchanged.
void MergeEnabledDisabled(
    google::protobuf::Message& destination,
    const google::protobuf::Message& source, int enabled_field,
    int disabled_field,
    const std::function<std::string(const google::protobuf::Message&)>&
        name_of);

}  // namespace torvy::base
