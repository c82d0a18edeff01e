// Generic, reflection-driven merges of configuration layers. Every operation
// carries the YAML positions (yaml_position.h) along with the values it
// moves, so errors about a merged value name the layer it came from.
//
// Errors are std::runtime_error. Field numbers that name no field of the
// type, extensions and empty key lists make an operation do nothing.
#pragma once

#include <string>
#include <vector>

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace torvy::base {

// One component per key field; each component is a list of strings.
using MergeKey = std::vector<std::vector<std::string>>;

// OverlayMessage()
//
// Lays `source` over `destination` (same type): set singular values win,
// sub-messages overlay recursively, and a non-empty repeated field replaces
// the destination's whole list.
void OverlayMessage(google::protobuf::Message& destination,
                    const google::protobuf::Message& source);

// MergeMessages()
//
// Merges the repeated message field `source_field` of `source` into
// `destination_field` of `destination`, matching elements whose keys (built
// from `key_fields` of the element type) are equal. A matched element is
// overlaid, or replaced with `replace_matches`; unmatched source elements
// are appended.
void MergeMessages(google::protobuf::Message& destination,
                   int destination_field,
                   const google::protobuf::Message& source, int source_field,
                   const std::vector<int>& key_fields, bool replace_matches);

// MergeRepeatedByKey()
//
// Like MergeMessages, but a key component left empty in a source element
// matches anything, every matching source element is laid over each
// destination element, and unmatched source elements go to the front.
void MergeRepeatedByKey(google::protobuf::Message& destination,
                        int destination_field,
                        const google::protobuf::Message& source,
                        int source_field, const std::vector<int>& key_fields);

// GetMergeKey()
//
// The merge key of `element`. Throws std::runtime_error when the only key
// field is unset or a repeated key field is neither string nor enum.
MergeKey GetMergeKey(
    const google::protobuf::Message& element,
    const std::vector<const google::protobuf::FieldDescriptor*>& key_fields);

// SwapRepeatedFields()
//
// Exchanges the contents, and the positions, of a repeated string or
// message field of `first` with one of `second`.
void SwapRepeatedFields(google::protobuf::Message& first, int first_field,
                        google::protobuf::Message& second, int second_field);

}  // namespace torvy::base
