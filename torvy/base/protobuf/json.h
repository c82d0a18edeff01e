// A message as JSON, the text protobuf's own printer gives with default
// options (google::protobuf::util::MessageToJsonString), written straight
// from the message: that printer serialises the message and parses it back
// through a type resolver, which for a check's results of thousands of
// findings costs more than everything else the client does.
#pragma once

#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace torvy::base {

// Messages of well-known types, maps, floating-point values and strings
// that are not UTF-8 go to protobuf's printer, whose text they keep.
std::string MessageToJson(const google::protobuf::Message& message);

// AppendJsonString()
//
// `text` as a quoted JSON string, escaped as protobuf's printer escapes it.
// False, with `out` partly written, when `text` is not UTF-8.
bool AppendJsonString(std::string& out, std::string_view text);

// AppendJsonBase64()
//
// `bytes` as the quoted base64 string protobuf's printer gives a bytes field.
void AppendJsonBase64(std::string& out, std::string_view bytes);

}  // namespace torvy::base
