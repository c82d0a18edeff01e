// A message as JSON, the text protobuf's own printer gives with default
// options (google::protobuf::util::MessageToJsonString), written from the
// message's wire form with its descriptors: that printer serialises the
// message and parses it back through a type resolver, which for a check's
// results of thousands of findings costs more than everything else the
// client does.
#pragma once

#include <string>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace torvy::base {

// Messages of well-known types, maps, floating-point values and strings
// that are not UTF-8 go to protobuf's printer, whose text they keep.
std::string MessageToJson(const google::protobuf::Message& message);

}  // namespace torvy::base
