/*
 * Implements the merge rules through protobuf reflection, so the same functions serve different
 * message types and take fields by number. Values and their YAML positions are stored apart, the
 * positions among the message's unknown fields, so code that changes a value has to update the
 * position as well. A field number is first resolved to a descriptor and checked, then single
 * values are copied by their C++ type, and the position helpers of base finish the step. The list
 * rules that join two lists collect the positions of both sides, add the elements and store the
 * joined positions last.
 */
#include "torvy/cli/config/merge_rules.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/unknown_field_set.h>

#include <stdexcept>

#include "torvy/base/protobuf/merge.h"
#include "torvy/base/protobuf/yaml_position.h"

namespace torvy::cli::config::merge_rules {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Resolves a number against the message's own type. An unknown number or a singular field is an
// error in the calling code rather than in the user's YAML, hence logic_error. The descriptor
// belongs to the type, so it stays valid after the message is gone.
const FieldDescriptor* RepeatedField(const Message& message, int number) {
  const FieldDescriptor* field =
      message.GetDescriptor()->FindFieldByNumber(number);
  if (field == nullptr || !field->is_repeated()) {
    throw std::logic_error(fmt::format("{} has no repeated field {}",
                                       message.GetDescriptor()->full_name(),
                                       number));
  }
  return field;
}

// Appends one element of `from`'s list to `to`'s. One descriptor is used on both messages, so both
// must be of the type that owns the field. The list's positions are left to the caller.
void AddElement(Message& to, const Message& from, const FieldDescriptor* field,
                int index) {
  const Reflection* t = to.GetReflection();
  const Reflection* f = from.GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      t->AddInt32(&to, field, f->GetRepeatedInt32(from, field, index));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      t->AddInt64(&to, field, f->GetRepeatedInt64(from, field, index));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      t->AddUInt32(&to, field, f->GetRepeatedUInt32(from, field, index));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      t->AddUInt64(&to, field, f->GetRepeatedUInt64(from, field, index));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      t->AddDouble(&to, field, f->GetRepeatedDouble(from, field, index));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      t->AddFloat(&to, field, f->GetRepeatedFloat(from, field, index));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      t->AddBool(&to, field, f->GetRepeatedBool(from, field, index));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      t->AddEnumValue(&to, field, f->GetRepeatedEnumValue(from, field, index));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      t->AddString(&to, field, f->GetRepeatedString(from, field, index));
      break;
    // The new element is owned by `to`. CopyFrom copies deeply and includes unknown fields, so
    // positions recorded inside the element come along.
    case FieldDescriptor::CPPTYPE_MESSAGE:
      t->AddMessage(&to, field)
          ->CopyFrom(f->GetRepeatedMessage(from, field, index));
      break;
  }
}

// Overwrites without asking whether `from` has the field; the callers check HasField first, as an
// unset field would be copied as its default.
void SetScalar(Message& to, const Message& from, const FieldDescriptor* field) {
  const Reflection* t = to.GetReflection();
  const Reflection* f = from.GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      t->SetInt32(&to, field, f->GetInt32(from, field));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      t->SetInt64(&to, field, f->GetInt64(from, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      t->SetUInt32(&to, field, f->GetUInt32(from, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      t->SetUInt64(&to, field, f->GetUInt64(from, field));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      t->SetDouble(&to, field, f->GetDouble(from, field));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      t->SetFloat(&to, field, f->GetFloat(from, field));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      t->SetBool(&to, field, f->GetBool(from, field));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      t->SetEnumValue(&to, field, f->GetEnumValue(from, field));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      t->SetString(&to, field, f->GetString(from, field));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;  // merged recursively by the caller
  }
}

// The position of a singular field of `to` becomes `from`'s, when `from`
// recorded one.
void TakeFieldPosition(Message& to, const Message& from, int number) {
  const base::YamlPosition position = base::GetFieldPosition(from, number);
  if (position.error) return;
  // Removes the old record before adding the new one, so a singular field ends up with one
  // position.
  ClearPositions(to, number);
  base::AppendFieldPosition(&to, number, position);
}

}  // namespace

// Protobuf's own MergeFrom appends the unknown fields of both sides, which would leave a singular
// field with two recorded positions. Walking the fields one by one lets each position be replaced
// or joined together with its value.
void StandardMerge(Message& to, const Message& from) {
  const Descriptor* descriptor = to.GetDescriptor();
  // Descriptors are compared by address, so equal type names from different descriptor pools do
  // not count as the same type. Reflection below uses `to`'s descriptors on both messages and
  // depends on this.
  if (descriptor != from.GetDescriptor()) {
    throw std::runtime_error(fmt::format(
        "Attempting to merge messages of differing types - {} and {}",
        descriptor->full_name(), from.GetDescriptor()->full_name()));
  }
  const Reflection* t = to.GetReflection();
  const Reflection* f = from.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->is_repeated()) {
      const int size = f->FieldSize(from, field);
      // An empty list in `from` cannot clear the one in `to`; it leaves values and positions
      // alone.
      if (size == 0) continue;
      // Read while the list holds only `to`'s own elements, so the added positions line up behind
      // them: [a, b] merged with [c] stores the positions of a, b, c in that order.
      std::vector<base::YamlPosition> positions =
          base::GetRepeatedFieldPositions(to, field);
      const std::vector<base::YamlPosition> added =
          base::GetRepeatedFieldPositions(from, field);
      for (int j = 0; j < size; ++j) AddElement(to, from, field, j);
      positions.insert(positions.end(), added.begin(), added.end());
      base::StoreRepeatedPositions(&to, positions, field);
    } else if (f->HasField(from, field)) {
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        // A present but empty sub-message in `from` still creates one in `to`, because
        // MutableMessage makes it on demand.
        StandardMerge(*t->MutableMessage(&to, field),
                      f->GetMessage(from, field));
      } else {
        // For a field without presence, HasField is false at the default value, so a zero in
        // `from` does not overwrite a value in `to`.
        SetScalar(to, from, field);
      }
      TakeFieldPosition(to, from, field->number());
    }
  }
}

// The merged list is built in `config`. Without `exchange` the mask keeps its own list and the
// caller finds the result in `config`; with it, `config` is left holding the mask's former list.
void KeyedMerge(Message& config, Message& mask, int field,
                const std::vector<int>& keys, Mode mode, bool exchange) {
  // Called only for its check that the number names a repeated field; the result is not needed.
  RepeatedField(config, field);
  base::MergeMessages(config, field, mask, field, keys, mode == Mode::kReplace);
  if (exchange) Exchange(config, mask, field);
}

void Exchange(Message& config, Message& mask, int field) {
  RepeatedField(config, field);
  base::SwapRepeatedFields(config, field, mask, field);
}

// Elements are not compared, so duplicates stay: [x, y] in the mask and [y, z] in the config give
// [x, y, y, z].
void Append(Message& mask, const Message& config, int field) {
  const FieldDescriptor* descriptor = RepeatedField(mask, field);
  const int size = config.GetReflection()->FieldSize(config, descriptor);
  if (size == 0) return;
  std::vector<base::YamlPosition> positions =
      base::GetRepeatedFieldPositions(mask, descriptor);
  const std::vector<base::YamlPosition> added =
      base::GetRepeatedFieldPositions(config, descriptor);
  for (int j = 0; j < size; ++j) AddElement(mask, config, descriptor, j);
  positions.insert(positions.end(), added.begin(), added.end());
  base::StoreRepeatedPositions(&mask, positions, descriptor);
}

void CopyRepeated(Message& to, const Message& from, int field) {
  // With one message on both sides, the clearing below would empty the source before it is copied.
  if (&to == &from) return;
  const FieldDescriptor* descriptor = RepeatedField(to, field);
  to.GetReflection()->ClearField(&to, descriptor);
  // ClearField does not touch unknown fields, so the old positions have to be dropped separately.
  ClearPositions(to, field);
  const int size = from.GetReflection()->FieldSize(from, descriptor);
  for (int j = 0; j < size; ++j) AddElement(to, from, descriptor, j);
  base::StoreRepeatedPositions(
      &to, base::GetRepeatedFieldPositions(from, descriptor), descriptor);
}

// All or nothing: a mask with a single element keeps just that one. An empty mask list counts as
// not set, so a higher layer cannot use it to remove the lower layers' elements.
void FillList(Message& mask, const Message& config, int field) {
  const FieldDescriptor* descriptor = RepeatedField(mask, field);
  if (mask.GetReflection()->FieldSize(mask, descriptor) != 0) return;
  CopyRepeated(mask, config, field);
}

void Fill(Message& mask, const Message& config, int field) {
  const FieldDescriptor* descriptor =
      mask.GetDescriptor()->FindFieldByNumber(field);
  // The types must match because one descriptor reads both messages. Message fields are refused
  // because SetScalar skips them, and the mask would then take a position without a value.
  if (descriptor == nullptr || descriptor->is_repeated() ||
      descriptor->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE ||
      config.GetDescriptor() != mask.GetDescriptor()) {
    throw std::logic_error(fmt::format("{} has no singular scalar field {}",
                                       mask.GetDescriptor()->full_name(),
                                       field));
  }
  if (mask.GetReflection()->HasField(mask, descriptor)) return;
  // Without this check a field with presence would be set to its default explicitly and would from
  // then on count as set.
  if (!config.GetReflection()->HasField(config, descriptor)) return;
  SetScalar(mask, config, descriptor);
  TakeFieldPosition(mask, config, field);
}

// Positions are unknown fields filed under the number of the field they describe. The value itself
// is a known field and is not affected.
void ClearPositions(Message& message, int field) {
  message.GetReflection()->MutableUnknownFields(&message)->DeleteByNumber(
      field);
}

}  // namespace torvy::cli::config::merge_rules
