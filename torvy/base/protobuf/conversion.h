// Conversion of YAML scalars into protocol-buffer field values, and the
// lookup of enum values from the names users write.
#pragma once

#include <string>
#include <string_view>

namespace YAML {
class Node;
}  // namespace YAML

namespace google::protobuf {
class EnumDescriptor;
class EnumValueDescriptor;
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace torvy::base {

// FindEnumValue()
//
// Finds the value named `text` exactly, else the one named by the enum's
// prefix and the upper-cased text: for `enum Level`, "high" finds
// LEVEL_HIGH. Returns null when there is none.
const google::protobuf::EnumValueDescriptor* FindEnumValue(
    const google::protobuf::EnumDescriptor* enum_type, std::string text);

// The type name that conversion errors show for a field ("integer",
// "float", ...), empty for types without one.
std::string_view YamlTypeName(const google::protobuf::FieldDescriptor* field);

// Converts a scalar (number, bool, string or bytes) and sets the singular
// field, or appends to the repeated field. Returns false, changing nothing,
// when the scalar does not convert.
bool StoreScalar(const YAML::Node& node, google::protobuf::Message* message,
                 const google::protobuf::FieldDescriptor* field);

}  // namespace torvy::base
