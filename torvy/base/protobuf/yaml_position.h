// Source positions of YAML values, kept inside the parsed messages as unknown
// fields so that copies and merges carry them along and later checks can say
// which file, line and column a value came from.
//
// Storage layout (unknown fields of the message that holds the field):
// - singular field: a group numbered like the field, holding field 0 (file,
//   length-delimited), 1 (line, fixed32) and 2 (column, fixed32); the first
//   such group is the one read;
// - repeated field: one group numbered like the field, holding one position
//   group per element;
// - root message: a position group numbered 999 naming the document.
// Field number 0 is not valid on the wire: strip positions with
// StripYamlPositions() before a message is serialized.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace google::protobuf {
class FieldDescriptor;
class Message;
class UnknownField;
class UnknownFieldSet;
}  // namespace google::protobuf

namespace torvy::base {

// Number of the document entry in the root message of a parse.
inline constexpr int kDocumentPositionNumber = 999;

// Where a YAML value was written: 1-based line and column.
struct YamlPosition {
  YamlPosition() = default;
  YamlPosition(std::string_view file, int32_t line, int32_t column)
      : file(file), line(line), column(column) {}

  // A position that could not be determined, with the reason.
  static YamlPosition Error(std::string text);

  std::string file;
  int32_t line = 0;
  int32_t column = 0;
  // Set when the position is unknown; then file is "???" and line and
  // column are -1.
  std::optional<std::string> error;

  // Ordered by file, line and column; the error takes no part.
  friend std::strong_ordering operator<=>(const YamlPosition& a,
                                          const YamlPosition& b) {
    if (auto c = a.file.compare(b.file); c != 0) {
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (auto c = a.line <=> b.line; c != 0) return c;
    return a.column <=> b.column;
  }
  friend bool operator==(const YamlPosition& a, const YamlPosition& b) {
    return (a <=> b) == 0;
  }
};

// "file:line:column", "line:column" without a file, or "error=..." .
std::string ToString(const YamlPosition& position);

// Decodes one position group; never throws.
YamlPosition ReadPositionMetadata(const google::protobuf::UnknownField& field);

// The position of a singular field of `message`; never throws.
YamlPosition GetFieldPosition(const google::protobuf::Message& message,
                              int field_number);

// The position of element `index` of a repeated field; never throws.
YamlPosition GetRepeatedFieldPosition(const google::protobuf::Message& message,
                                      int field_number, int index);

// The positions of all elements of a repeated field, one per element; an
// element without a position gets a position with an error.
std::vector<YamlPosition> GetRepeatedFieldPositions(
    const google::protobuf::Message& message,
    const google::protobuf::FieldDescriptor* field);

// The document entry of the root message of a parse; never throws.
YamlPosition GetMessagePosition(const google::protobuf::Message& message);

// Writes the three fields of a position group into `group`; nothing for a
// position with an error.
void WritePositionGroup(const YamlPosition& position,
                        google::protobuf::UnknownFieldSet* group);

// Appends a singular-field entry for `field_number` to `message`.
void AppendFieldPosition(google::protobuf::Message* message, int field_number,
                         const YamlPosition& position);

// Replaces the repeated-field entry of `field` by one built from `positions`.
void WriteRepeatedPositions(google::protobuf::Message* message,
                            const std::vector<YamlPosition>& positions,
                            const google::protobuf::FieldDescriptor* field);

// As WriteRepeatedPositions, but leaves a message that has no entry for the
// field alone when none of `positions` is known: messages built in code stay
// free of position groups.
void StoreRepeatedPositions(google::protobuf::Message* message,
                            const std::vector<YamlPosition>& positions,
                            const google::protobuf::FieldDescriptor* field);

// Whether `message` has an unknown field numbered `number`.
bool HasUnknownField(const google::protobuf::Message& message, int number);

// Removes every position (and every other unknown field) from the message
// tree, so that it can be serialized.
void StripYamlPositions(google::protobuf::Message& message);

namespace detail {
std::string PrefixWithPosition(const YamlPosition& position,
                               std::string message);
}  // namespace detail

// FormatMessage()
//
// Formats the message and prefixes it with "position: "; a position with an
// error gives the bare message.
template <typename... Args>
std::string FormatMessage(const YamlPosition& position,
                          fmt::format_string<Args...> format, Args&&... args) {
  return detail::PrefixWithPosition(
      position, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace torvy::base

template <>
struct fmt::formatter<torvy::base::YamlPosition> : fmt::formatter<std::string> {
  template <typename FormatContext>
  auto format(const torvy::base::YamlPosition& position,
              FormatContext& ctx) const {
    return fmt::formatter<std::string>::format(torvy::base::ToString(position),
                                               ctx);
  }
};
