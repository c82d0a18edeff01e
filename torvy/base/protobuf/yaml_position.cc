/*
 * Stores and reads the source positions of YAML values in the unknown fields of the protobuf
 * messages they were parsed into. Writers add a group numbered like the field and fill it through
 * WritePositionGroup; readers find the first group with that number and decode it through
 * ReadPositionMetadata. A lookup that fails returns a YamlPosition whose error gives the reason,
 * so callers can format it like any other. Singular fields keep one position group, while repeated
 * fields keep an outer group with one inner group per element, and the two getters refuse each
 * other's kind.
 */
#include "torvy/base/protobuf/yaml_position.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace torvy::base {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

// Names the wire type for error texts. The return after the switch covers a value outside the
// enumerators.
const char* UnknownTypeName(UnknownField::Type type) {
  switch (type) {
    case UnknownField::TYPE_VARINT:
      return "TYPE_VARINT";
    case UnknownField::TYPE_FIXED32:
      return "TYPE_FIXED32";
    case UnknownField::TYPE_FIXED64:
      return "TYPE_FIXED64";
    case UnknownField::TYPE_LENGTH_DELIMITED:
      return "TYPE_LENGTH_DELIMITED";
    case UnknownField::TYPE_GROUP:
      return "TYPE_GROUP";
  }
  return "TYPE_UNKNOWN";
}

// Scans in insertion order and returns the first match, or null. Where several entries share a
// number, the oldest is the one read, which the writers below have to take into account. The
// pointer refers into the message's own unknown fields, so it must not be kept across a change to
// them.
const UnknownField* FirstUnknownField(const Message& message, int number) {
  const UnknownFieldSet& fields =
      message.GetReflection()->GetUnknownFields(message);
  for (int i = 0; i < fields.field_count(); ++i) {
    if (fields.field(i).number() == number) return &fields.field(i);
  }
  return nullptr;
}

}  // namespace

// All error positions share the same file, line and column, and as comparison ignores the error
// text, they compare equal to each other.
YamlPosition YamlPosition::Error(std::string text) {
  YamlPosition position("???", -1, -1);
  position.error = std::move(text);
  return position;
}

std::string ToString(const YamlPosition& position) {
  if (position.error) return fmt::format("error={}", *position.error);
  if (!position.file.empty()) {
    return fmt::format("{}:{}:{}", position.file, position.line,
                       position.column);
  }
  return fmt::format("{}:{}", position.line, position.column);
}

// Checks kind, then count, then layout, as each step relies on the one before. A group left empty
// by WritePositionGroup ends here as "had 0 fields"; the original reason for the unknown position
// is not stored.
YamlPosition ReadPositionMetadata(const UnknownField& field) {
  // group() may only be called on a field of group type, so this test has to come first.
  if (field.type() != UnknownField::TYPE_GROUP) {
    return YamlPosition::Error(fmt::format(
        "Failed to read YAML position metadata, unknown field was {}",
        UnknownTypeName(field.type())));
  }
  const UnknownFieldSet& group = field.group();
  // Guarantees that indexes 0 to 2 exist for the reads below.
  if (group.field_count() != 3) {
    return YamlPosition::Error(fmt::format(
        "Failed to read YAML position metadata, unknown field had {} fields",
        group.field_count()));
  }
  // Only the program writes these groups; anything not laid out as written
  // is malformed rather than half-readable.
  if (group.field(0).type() != UnknownField::TYPE_LENGTH_DELIMITED ||
      group.field(1).type() != UnknownField::TYPE_FIXED32 ||
      group.field(2).type() != UnknownField::TYPE_FIXED32) {
    return YamlPosition::Error(
        "Failed to read YAML position metadata, malformed position group");
  }
  // Lines and columns are signed but stored as unsigned 32-bit values. The cast restores them: -1
  // is stored as 4294967295 and comes back as -1.
  return YamlPosition(group.field(0).length_delimited(),
                      static_cast<int32_t>(group.field(1).fixed32()),
                      static_cast<int32_t>(group.field(2).fixed32()));
}

// Checks the number against the descriptor before looking for metadata, so a wrong number is told
// apart from a field without a position. The document entry therefore cannot be read here unless
// the message type has a field 999; GetMessagePosition exists for it.
YamlPosition GetFieldPosition(const Message& message, int field_number) {
  const Descriptor* descriptor = message.GetDescriptor();
  const FieldDescriptor* field = descriptor->FindFieldByNumber(field_number);
  if (field == nullptr) {
    return YamlPosition::Error(
        fmt::format("{} does not contain a field with tag number {}",
                    descriptor->full_name(), field_number));
  }
  // The group of a repeated field holds one group per element rather than file, line and column,
  // so it cannot be decoded as a single position. Map fields count as repeated too.
  if (field->is_repeated()) {
    return YamlPosition::Error(
        fmt::format("Cannot call GetFieldPosition for repeated field {}",
                    field->full_name()));
  }
  const UnknownField* entry = FirstUnknownField(message, field_number);
  if (entry == nullptr) {
    return YamlPosition::Error(
        fmt::format("Did not find YAML position metadata for field {}",
                    field->full_name()));
  }
  return ReadPositionMetadata(*entry);
}

YamlPosition GetRepeatedFieldPosition(const Message& message, int field_number,
                                      int index) {
  const Descriptor* descriptor = message.GetDescriptor();
  const FieldDescriptor* field = descriptor->FindFieldByNumber(field_number);
  if (field == nullptr) {
    return YamlPosition::Error(
        fmt::format("{} does not contain a field with tag number {}",
                    descriptor->full_name(), field_number));
  }
  if (!field->is_repeated()) {
    return YamlPosition::Error(fmt::format(
        "Cannot call GetRepeatedFieldPosition for singular field {}",
        field->full_name()));
  }
  const UnknownField* entry = FirstUnknownField(message, field_number);
  if (entry == nullptr) {
    return YamlPosition::Error(
        fmt::format("Did not find YAML position metadata for repeated field {}",
                    field->full_name()));
  }
  // Must be known to be a group before its entries are counted.
  if (entry->type() != UnknownField::TYPE_GROUP) {
    return YamlPosition::Error(fmt::format(
        "Failed to read YAML position metadata, repeated field metadata was {}",
        UnknownTypeName(entry->type())));
  }
  const UnknownFieldSet& group = entry->group();
  // The bound is the number of stored positions, not the size of the field. With two positions,
  // index 2 gives "only 2 entries" even if the field has a third element. Code that adds, removes
  // or reorders elements has to write the positions again, or they will describe the wrong ones.
  if (index < 0 || index >= group.field_count()) {
    return YamlPosition::Error(
        fmt::format("No YAML position metadata for {}[{}], only {} entries",
                    field->full_name(), index, group.field_count()));
  }
  return ReadPositionMetadata(group.field(index));
}

std::vector<YamlPosition> GetRepeatedFieldPositions(
    const Message& message, const FieldDescriptor* field) {
  // The size comes from the field itself, so the result lines up with its elements; those beyond
  // the stored positions get an error entry. FieldSize requires a repeated field.
  const int size = message.GetReflection()->FieldSize(message, field);
  std::vector<YamlPosition> positions;
  positions.reserve(size);
  for (int i = 0; i < size; ++i) {
    positions.push_back(GetRepeatedFieldPosition(message, field->number(), i));
  }
  return positions;
}

// Skips the descriptor check, because the document number is not expected to be a declared field.
YamlPosition GetMessagePosition(const Message& message) {
  const UnknownField* entry =
      FirstUnknownField(message, kDocumentPositionNumber);
  if (entry == nullptr) {
    return YamlPosition::Error(
        "Did not find YAML position metadata for message");
  }
  return ReadPositionMetadata(*entry);
}

// Readers go by index; the numbers start at 1 because protobuf's wire
// format has no field 0, and parsed configuration is kept in that form.
void WritePositionGroup(const YamlPosition& position, UnknownFieldSet* group) {
  // The caller has already added the group, so returning here leaves it empty. That keeps the
  // place of an unknown element in a repeated field, and the positions after it stay at their
  // index.
  if (position.error) return;
  group->AddLengthDelimited(1, position.file);
  group->AddFixed32(2, static_cast<uint32_t>(position.line));
  group->AddFixed32(3, static_cast<uint32_t>(position.column));
}

// Adds an entry without removing an earlier one. Since readers take the first, a second append for
// the same number has no visible effect: after 3:7 and then 8:1, the position read is still 3:7.
void AppendFieldPosition(Message* message, int field_number,
                         const YamlPosition& position) {
  UnknownFieldSet* fields =
      message->GetReflection()->MutableUnknownFields(message);
  WritePositionGroup(position, fields->AddGroup(field_number));
}

void WriteRepeatedPositions(Message* message,
                            const std::vector<YamlPosition>& positions,
                            const FieldDescriptor* field) {
  UnknownFieldSet* fields =
      message->GetReflection()->MutableUnknownFields(message);
  // Without this the old group would stay in front and keep being read.
  fields->DeleteByNumber(field->number());
  UnknownFieldSet* group = fields->AddGroup(field->number());
  for (size_t i = 0; i < positions.size(); ++i) {
    // Element i is stored under number i + 1, as 0 is not a valid field number, but it is read
    // back by index i.
    WritePositionGroup(positions[i], group->AddGroup(static_cast<int>(i) + 1));
  }
}

bool HasUnknownField(const Message& message, int number) {
  return FirstUnknownField(message, number) != nullptr;
}

// An existing entry is rewritten even if no new position is known; otherwise the old positions
// would be read for the new elements. An empty list has no known position either, so it too is
// written only over an existing entry.
void StoreRepeatedPositions(Message* message,
                            const std::vector<YamlPosition>& positions,
                            const FieldDescriptor* field) {
  const bool any_known =
      std::any_of(positions.begin(), positions.end(),
                  [](const YamlPosition& p) { return !p.error.has_value(); });
  if (any_known || HasUnknownField(*message, field->number())) {
    WriteRepeatedPositions(message, positions, field);
  }
}

// Clears this message, then descends into its submessages, so the call belongs on the root.
// Unknown fields that came from elsewhere, such as a newer schema, are lost as well.
void StripYamlPositions(Message& message) {
  // The library's discard skips the entries of map fields, and the parser
  // records key positions inside them.
  const Reflection* reflection = message.GetReflection();
  reflection->MutableUnknownFields(&message)->Clear();
  std::vector<const FieldDescriptor*> fields;
  // Lists only fields that are set, so MutableMessage below does not create submessages that were
  // absent.
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      // Through reflection a map field is a repeated field of entry messages, so this loop reaches
      // both the entries and any messages held as their values.
      for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
        StripYamlPositions(
            *reflection->MutableRepeatedMessage(&message, field, i));
      }
    } else {
      StripYamlPositions(*reflection->MutableMessage(&message, field));
    }
  }
}

namespace detail {

// An unknown position must not hide the message itself, so the text is returned without a prefix.
// The reason goes to the trace log, under the name of the public template that calls this
// function.
std::string PrefixWithPosition(const YamlPosition& position,
                               std::string message) {
  if (position.error) {
    spdlog::default_logger_raw()->log(
        spdlog::source_loc{__FILE__, __LINE__, "FormatMessage"},
        spdlog::level::trace, "YamlPosition has error {}", *position.error);
    return message;
  }
  return fmt::format("{}: {}", ToString(position), message);
}

}  // namespace detail
}  // namespace torvy::base
