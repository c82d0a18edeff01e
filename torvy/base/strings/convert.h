// Conversion of analytics property maps into the field map of a
// google.protobuf.Struct, which the telemetry senders render as JSON.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace google::protobuf {
class Value;
template <typename Key, typename T>
class Map;
}  // namespace google::protobuf

namespace torvy::base {

// The value of an analytics property or trait.
using PropertyValue =
    std::variant<bool, double, std::string, std::vector<bool>,
                 std::vector<double>, std::vector<std::string>>;

// Analytics properties by name, in name order.
using PropertyMap = std::map<std::string, PropertyValue>;

// ToProtoStruct()
//
// Stores every property, in name order, into `fields` (the field map of a
// google.protobuf.Struct), replacing an entry of the same name. Throws
// std::runtime_error for a value that holds no alternative; the entries
// stored before it remain.
void ToProtoStruct(
    google::protobuf::Map<std::string, google::protobuf::Value>& fields,
    const PropertyMap& properties);

}  // namespace torvy::base
