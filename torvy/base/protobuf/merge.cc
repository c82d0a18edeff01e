/*
 * Overlays one message on another and merges lists of messages by key, all through reflection. The
 * YAML positions of values are kept as groups among a message's unknown fields, under the number
 * of the field they describe, so the code here has to move them along with the values. Both merges
 * resolve the descriptors, check the keys of both sides, change the destination and store its
 * positions last. MergeMessages pairs elements by equal keys, one to one. MergeRepeatedByKey lets
 * an empty key part in the source match anything, and one source element may reach several
 * destinations. Field numbers that do not fit leave the messages unchanged without an error, while
 * missing keys and differing types throw.
 */
#include "torvy/base/protobuf/merge.h"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>

#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/base/protobuf/yaml_position.h"

namespace torvy::base {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

// Copies the position entries of the declared fields of `source`.
void OverlayPositions(Message& destination, const Message& source) {
  const UnknownFieldSet& source_fields =
      source.GetReflection()->GetUnknownFields(source);
  // Pointers into the source's own set, by field number; if a number has several groups, the last
  // one counts.
  std::map<int, const UnknownFieldSet*> entries;
  for (int i = 0; i < source_fields.field_count(); ++i) {
    const UnknownField& field = source_fields.field(i);
    if (field.type() == UnknownField::TYPE_GROUP) {
      entries[field.number()] = &field.group();
    }
  }
  // Returns before the mutable set is asked for, so a source without positions leaves the
  // destination alone.
  if (entries.empty()) return;
  const Descriptor* descriptor = destination.GetDescriptor();
  UnknownFieldSet* destination_fields =
      destination.GetReflection()->MutableUnknownFields(&destination);
  // Going by declared fields leaves behind groups whose number the type does not declare: those
  // are real unknown fields and not positions.
  for (int f = 0; f < descriptor->field_count(); ++f) {
    const int number = descriptor->field(f)->number();
    auto it = entries.find(number);
    if (it == entries.end()) continue;
    UnknownFieldSet* target = nullptr;
    // An existing group is reused, so that a number does not end up with two.
    for (int i = 0; i < destination_fields->field_count(); ++i) {
      UnknownField* field = destination_fields->mutable_field(i);
      if (field->number() == number &&
          field->type() == UnknownField::TYPE_GROUP) {
        target = field->mutable_group();
        break;
      }
    }
    if (target == nullptr) target = destination_fields->AddGroup(number);
    // MergeFrom appends, so without the Clear the old positions would stay in front of the new
    // ones.
    target->Clear();
    target->MergeFrom(*it->second);
  }
}

// One descriptor is used on both messages, so they have to be of the same type, and `index` must
// be below the size of the source's list.
void AppendElement(Message& destination, const Message& source,
                   const FieldDescriptor* field, int index) {
  const Reflection* to = destination.GetReflection();
  const Reflection* from = source.GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      to->AddInt32(&destination, field,
                   from->GetRepeatedInt32(source, field, index));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      to->AddInt64(&destination, field,
                   from->GetRepeatedInt64(source, field, index));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      to->AddUInt32(&destination, field,
                    from->GetRepeatedUInt32(source, field, index));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      to->AddUInt64(&destination, field,
                    from->GetRepeatedUInt64(source, field, index));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      to->AddDouble(&destination, field,
                    from->GetRepeatedDouble(source, field, index));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      to->AddFloat(&destination, field,
                   from->GetRepeatedFloat(source, field, index));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      to->AddBool(&destination, field,
                  from->GetRepeatedBool(source, field, index));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // Goes by number, so a value the enum does not name is kept too.
      to->AddEnumValue(&destination, field,
                       from->GetRepeatedEnumValue(source, field, index));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      to->AddString(&destination, field,
                    from->GetRepeatedString(source, field, index));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // A deep copy, unknown fields included, so positions inside the element come along.
      to->AddMessage(&destination, field)
          ->CopyFrom(from->GetRepeatedMessage(source, field, index));
      break;
  }
}

// The caller has checked that the source has the field; otherwise its default would overwrite the
// destination's value.
void CopySingular(Message& destination, const Message& source,
                  const FieldDescriptor* field) {
  const Reflection* to = destination.GetReflection();
  const Reflection* from = source.GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      to->SetInt32(&destination, field, from->GetInt32(source, field));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      to->SetInt64(&destination, field, from->GetInt64(source, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      to->SetUInt32(&destination, field, from->GetUInt32(source, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      to->SetUInt64(&destination, field, from->GetUInt64(source, field));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      to->SetDouble(&destination, field, from->GetDouble(source, field));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      to->SetFloat(&destination, field, from->GetFloat(source, field));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      to->SetBool(&destination, field, from->GetBool(source, field));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      to->SetEnumValue(&destination, field, from->GetEnumValue(source, field));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      to->SetString(&destination, field, from->GetString(source, field));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;  // overlaid recursively by the caller
  }
}

// A singular key field that is neither string nor enum, as text.
std::string SingularText(const Message& message, const FieldDescriptor* field) {
  const Reflection* reflection = message.GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(reflection->GetInt32(message, field));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(reflection->GetInt64(message, field));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(reflection->GetUInt32(message, field));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(reflection->GetUInt64(message, field));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      // fmt writes the shortest text that reads back as the same number. std::to_string stops at
      // six decimals and would make 0.0000001 and 0.0000002 the same key.
      return fmt::format("{}", reflection->GetDouble(message, field));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return fmt::format("{}", reflection->GetFloat(message, field));
    case FieldDescriptor::CPPTYPE_BOOL:
      return reflection->GetBool(message, field) ? "true" : "false";
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return reflection->GetMessage(message, field).SerializeAsString();
    case FieldDescriptor::CPPTYPE_ENUM:
    case FieldDescriptor::CPPTYPE_STRING:
      break;
  }
  // Strings are read here. An enum must not get this far, since GetString aborts on it;
  // GetMergeKey handles enums before calling.
  return reflection->GetString(message, field);
}

// The descriptors belong to their pool and are only pointed at here.
struct ResolvedFields {
  const FieldDescriptor* destination;
  const FieldDescriptor* source;
  // In the order of the caller's numbers, which is also the order of the parts in a MergeKey.
  std::vector<const FieldDescriptor*> keys;
};

// Checks everything reflection would abort on before either merge touches a message. nullopt tells
// the caller to return without a change: an unknown number, no keys, a field that is not a list of
// messages, or a key the element type does not have.
std::optional<ResolvedFields> ResolveFields(
    const Message& destination, int destination_number, const Message& source,
    int source_number, const std::vector<int>& key_numbers) {
  ResolvedFields fields;
  fields.destination =
      destination.GetDescriptor()->FindFieldByNumber(destination_number);
  fields.source = source.GetDescriptor()->FindFieldByNumber(source_number);
  if (fields.destination == nullptr || fields.source == nullptr ||
      key_numbers.empty()) {
    return std::nullopt;
  }
  // Only repeated message fields have elements with keys.
  for (const FieldDescriptor* field : {fields.destination, fields.source}) {
    if (!field->is_repeated() ||
        field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      return std::nullopt;
    }
  }
  // The keys are looked up in the source's element type but are used to read destination elements
  // as well, so both lists must hold the same type.
  const Descriptor* element = fields.source->message_type();
  for (int number : key_numbers) {
    const FieldDescriptor* key = element->FindFieldByNumber(number);
    if (key == nullptr) return std::nullopt;
    fields.keys.push_back(key);
  }
  return fields;
}

// Works in one direction only. A source key {{"a"}, {}} matches a destination key {{"a"}, {"x"}},
// but not the other way round. A source key whose parts are all empty matches every destination
// key of the same length.
bool LooseMatch(const MergeKey& source, const MergeKey& destination) {
  if (source.size() != destination.size()) return false;
  for (size_t i = 0; i < source.size(); ++i) {
    if (!source[i].empty() && source[i] != destination[i]) return false;
  }
  return true;
}

// A list entry without its key is the writer's mistake: it is reported at
// the entry, for every entry of both sides, before anything is merged.
void CheckMergeKeys(const Message& message, const FieldDescriptor* field,
                    const std::vector<const FieldDescriptor*>& keys) {
  // Only a single, singular key is compulsory. With several keys a missing one becomes an empty
  // part, and a repeated key may simply be empty.
  if (keys.size() != 1 || keys[0]->is_repeated()) return;
  const Reflection* reflection = message.GetReflection();
  const int size = reflection->FieldSize(message, field);
  // Collected over the whole list, so that the writer sees all the mistakes in one go.
  std::vector<YamlError> errors;
  std::vector<YamlPosition> positions;
  for (int i = 0; i < size; ++i) {
    const Message& element = reflection->GetRepeatedMessage(message, field, i);
    // For a field without presence tracking, HasField is false at the default value, so an empty
    // string counts as a missing key.
    if (element.GetReflection()->HasField(element, keys[0])) continue;
    // Read only once the first mistake turns up, as correct input does not need them. There has to
    // be one position per element.
    if (positions.empty())
      positions = GetRepeatedFieldPositions(message, field);
    errors.emplace_back(positions[i],
                        fmt::format("'{}' is required", keys[0]->name()));
  }
  if (errors.empty()) return;
  // Copied out first: the order in which arguments are evaluated is not fixed, and `errors` may
  // already have been moved from when the file is read.
  const std::string file = errors.front().position.file;
  throw YamlParseException(std::move(errors), file);
}

}  // namespace

// What the source sets wins and the rest of the destination stays. Singular messages are overlaid
// field by field, but lists are replaced whole, where protobuf's MergeFrom would append: tags [x,
// y] overlaid with tags [z] become [z].
void OverlayMessage(Message& destination, const Message& source) {
  const Descriptor* descriptor = destination.GetDescriptor();
  if (descriptor->full_name() != source.GetDescriptor()->full_name()) {
    throw std::runtime_error(fmt::format(
        "Attempting to merge messages of differing types - {} and {}",
        descriptor->full_name(), source.GetDescriptor()->full_name()));
  }
  // Covers this level only. Nested messages get theirs in the recursive call, and list elements
  // bring theirs with the copy.
  OverlayPositions(destination, source);
  const Reflection* to = destination.GetReflection();
  const Reflection* from = source.GetReflection();
  for (int f = 0; f < descriptor->field_count(); ++f) {
    const FieldDescriptor* field = descriptor->field(f);
    if (field->is_repeated()) {
      const int size = from->FieldSize(source, field);
      // An empty list cannot be told from an unset one, so a source cannot empty the destination's
      // list.
      if (size == 0) continue;
      to->ClearField(&destination, field);
      for (int i = 0; i < size; ++i) {
        AppendElement(destination, source, field, i);
      }
    } else if (!from->HasField(source, field)) {
      continue;
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // MutableMessage creates the field if it is absent, so a source message that is present but
      // empty makes the destination's present too.
      OverlayMessage(*to->MutableMessage(&destination, field),
                     from->GetMessage(source, field));
    } else {
      CopySingular(destination, source, field);
    }
  }
}

// Gives one part per key field, each a list of texts. A name "a" and a repeated field holding y
// and x give {{"a"}, {"x", "y"}}.
MergeKey GetMergeKey(const Message& element,
                     const std::vector<const FieldDescriptor*>& key_fields) {
  const Reflection* reflection = element.GetReflection();
  const std::string& type_name = element.GetDescriptor()->full_name();
  MergeKey key;
  key.reserve(key_fields.size());
  for (const FieldDescriptor* field : key_fields) {
    // Added before the field is looked at, so an absent field leaves an empty part and the later
    // parts keep their places.
    std::vector<std::string>& component = key.emplace_back();
    if (field->is_repeated()) {
      const int size = reflection->FieldSize(element, field);
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        for (int i = 0; i < size; ++i) {
          component.push_back(reflection->GetRepeatedString(element, field, i));
        }
      } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
        for (int i = 0; i < size; ++i) {
          component.push_back(std::to_string(
              reflection->GetRepeatedEnumValue(element, field, i)));
        }
      } else {
        throw std::runtime_error(
            fmt::format("'{}' is a repeated field, cannot be a merge key for "
                        "type '{}'",
                        field->full_name(), type_name));
      }
      // Makes the order of the list irrelevant. Enum numbers sort as text, 10 before 2, which is
      // enough for comparing keys.
      std::sort(component.begin(), component.end());
    } else if (!reflection->HasField(element, field)) {
      if (key_fields.size() == 1) {
        // Two elements without their only key would otherwise count as equal. The merges below
        // have run CheckMergeKeys by then, which reports the same mistake with its position.
        throw std::runtime_error(fmt::format("'{}' is required for type '{}'",
                                             field->full_name(), type_name));
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
      component.push_back(reflection->GetEnum(element, field)->name());
    } else {
      component.push_back(SingularText(element, field));
    }
  }
  return key;
}

// Matched elements stay in place and are replaced or overlaid, and unmatched source elements are
// added at the end: a, b merged with b, c gives a, b, c, where b carries the source's values.
void MergeMessages(Message& destination, int destination_field,
                   const Message& source, int source_field,
                   const std::vector<int>& key_fields, bool replace_matches) {
  const std::optional<ResolvedFields> fields = ResolveFields(
      destination, destination_field, source, source_field, key_fields);
  if (!fields) return;
  // Both sides are checked before the first change, so a throw from here leaves the destination as
  // it was.
  CheckMergeKeys(destination, fields->destination, fields->keys);
  CheckMergeKeys(source, fields->source, fields->keys);
  const Reflection* to = destination.GetReflection();
  const Reflection* from = source.GetReflection();

  const int source_size = from->FieldSize(source, fields->source);
  std::vector<MergeKey> source_keys;
  source_keys.reserve(source_size);
  // From key to source index. Entries are removed as they are matched, so what remains at the end
  // is what has to be appended.
  absl::flat_hash_map<MergeKey, int> index;
  for (int j = 0; j < source_size; ++j) {
    source_keys.push_back(GetMergeKey(
        from->GetRepeatedMessage(source, fields->source, j), fields->keys));
    // try_emplace keeps the first index when a key occurs twice in the source, so the first
    // element is the one used for a match.
    index.try_emplace(source_keys.back(), j);
  }
  const std::vector<YamlPosition> source_positions =
      GetRepeatedFieldPositions(source, fields->source);
  // Kept in step with the destination's list from here on: one entry per element, in the same
  // order.
  std::vector<YamlPosition> positions =
      GetRepeatedFieldPositions(destination, fields->destination);

  // Taken before anything is appended, so the loop sees only the destination's original elements.
  const int destination_size = to->FieldSize(destination, fields->destination);
  for (int i = 0; i < destination_size; ++i) {
    Message* element =
        to->MutableRepeatedMessage(&destination, fields->destination, i);
    auto it = index.find(GetMergeKey(*element, fields->keys));
    if (it == index.end()) continue;
    const int j = it->second;
    const Message& match = from->GetRepeatedMessage(source, fields->source, j);
    if (replace_matches) {
      element->CopyFrom(match);
    } else {
      OverlayMessage(*element, match);
    }
    // Even an element that was only overlaid now points at the source's entry.
    positions[i] = source_positions[j];
    // A later destination element with the same key finds nothing.
    index.erase(it);
  }
  for (int j = 0; j < source_size; ++j) {
    // A key still in the index found no partner. Source elements with equal keys share one entry,
    // so they are appended together or not at all.
    if (!index.contains(source_keys[j])) continue;
    to->AddMessage(&destination, fields->destination)
        ->CopyFrom(from->GetRepeatedMessage(source, fields->source, j));
    positions.push_back(source_positions[j]);
  }
  StoreRepeatedPositions(&destination, positions, fields->destination);
}

// Overlays every matching source element onto each destination element and puts the unmatched ones
// in front: x, y merged with w, x gives w, x, y. LooseMatch has wildcards, which a hash lookup
// cannot serve, so all pairs are compared.
void MergeRepeatedByKey(Message& destination, int destination_field,
                        const Message& source, int source_field,
                        const std::vector<int>& key_fields) {
  const std::optional<ResolvedFields> fields = ResolveFields(
      destination, destination_field, source, source_field, key_fields);
  if (!fields) return;
  CheckMergeKeys(destination, fields->destination, fields->keys);
  CheckMergeKeys(source, fields->source, fields->keys);
  const Reflection* to = destination.GetReflection();
  const Reflection* from = source.GetReflection();

  const int source_size = from->FieldSize(source, fields->source);
  const int destination_size = to->FieldSize(destination, fields->destination);
  const std::vector<YamlPosition> source_positions =
      GetRepeatedFieldPositions(source, fields->source);
  std::vector<YamlPosition> positions =
      GetRepeatedFieldPositions(destination, fields->destination);
  // Marks source elements that matched at least once. They may match further destinations, but
  // they are not added as new elements.
  std::vector<bool> used(source_size, false);

  for (int i = 0; i < destination_size; ++i) {
    Message* element =
        to->MutableRepeatedMessage(&destination, fields->destination, i);
    // Read once for all candidates: the key parts of a matching source are either equal to these
    // or empty, and an empty one is not overlaid.
    const MergeKey key = GetMergeKey(*element, fields->keys);
    int latest = -1;
    for (int j = 0; j < source_size; ++j) {
      const Message& candidate =
          from->GetRepeatedMessage(source, fields->source, j);
      if (!LooseMatch(GetMergeKey(candidate, fields->keys), key)) continue;
      used[j] = true;
      latest = j;
      // Applied in source order, so where two matches set the same singular field the later one
      // wins.
      OverlayMessage(*element, candidate);
    }
    // The position follows the last match, whose values were written last.
    if (latest >= 0) positions[i] = source_positions[latest];
  }
  int appended = 0;
  for (int j = 0; j < source_size; ++j) {
    if (used[j]) continue;
    to->AddMessage(&destination, fields->destination)
        ->CopyFrom(from->GetRepeatedMessage(source, fields->source, j));
    positions.push_back(source_positions[j]);
    ++appended;
  }
  // Unmatched source elements go first, in source order.
  for (int k = 0; k < appended; ++k) {
    // Carries appended element k down to index k by swapping neighbours, which keeps the order of
    // the others. With a, b present and c, d appended, the first turn gives c, a, b, d and the
    // second c, d, a, b.
    for (int p = destination_size + k; p > k; --p) {
      to->SwapElements(&destination, fields->destination, p, p - 1);
    }
  }
  // The same move for the positions: the first `destination_size` entries go behind the appended
  // ones, so each stays with its element.
  std::rotate(positions.begin(), positions.begin() + destination_size,
              positions.end());
  StoreRepeatedPositions(&destination, positions, fields->destination);
}

void SwapRepeatedFields(Message& first, int first_field, Message& second,
                        int second_field) {
  const FieldDescriptor* a =
      first.GetDescriptor()->FindFieldByNumber(first_field);
  const FieldDescriptor* b =
      second.GetDescriptor()->FindFieldByNumber(second_field);
  if (a == nullptr || b == nullptr) return;
  // Serves repeated string and message fields of one element type only;
  // anything else would abort inside the reflection.
  if (!a->is_repeated() || !b->is_repeated() ||
      a->cpp_type() != b->cpp_type() ||
      (a->cpp_type() != FieldDescriptor::CPPTYPE_STRING &&
       a->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) ||
      a->message_type() != b->message_type()) {
    // For strings message_type() is null on both sides, so the last comparison matters only for
    // messages.
    return;
  }
  // Positions move with the values; messages without any stay without.
  if (HasUnknownField(first, a->number()) ||
      HasUnknownField(second, b->number())) {
    // If only one side has positions, the other needs an empty group to swap with; otherwise the
    // old positions would stay with values that have left.
    auto ensure_entry = [](Message& message, int number) {
      UnknownFieldSet* fields =
          message.GetReflection()->MutableUnknownFields(&message);
      for (int i = 0; i < fields->field_count(); ++i) {
        const UnknownField& field = fields->field(i);
        if (field.number() != number) continue;
        if (field.type() == UnknownField::TYPE_GROUP) return;
        // Something other than a group sits under this number. DeleteByNumber removes all entries
        // of the number and shifts the rest, so the loop has to stop here before the new group is
        // added.
        fields->DeleteByNumber(number);
        break;
      }
      fields->AddGroup(number);
    };
    // Both entries exist before either is looked up, so adding one cannot
    // move the other when both messages are the same.
    ensure_entry(first, a->number());
    ensure_entry(second, b->number());
    auto find_entry = [](Message& message, int number) {
      UnknownFieldSet* fields =
          message.GetReflection()->MutableUnknownFields(&message);
      for (int i = 0; i < fields->field_count(); ++i) {
        UnknownField* field = fields->mutable_field(i);
        if (field->number() == number &&
            field->type() == UnknownField::TYPE_GROUP) {
          return field->mutable_group();
        }
      }
      return static_cast<UnknownFieldSet*>(nullptr);
    };
    UnknownFieldSet* first_positions = find_entry(first, a->number());
    UnknownFieldSet* second_positions = find_entry(second, b->number());
    // They are the same group if one field is swapped with itself, and then there is nothing to
    // do.
    if (first_positions != second_positions) {
      first_positions->Swap(second_positions);
    }
  }

  // Each reference type demands a matching element type, which the checks above have established
  // for both fields.
  if (a->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
    first.GetReflection()
        ->GetMutableRepeatedFieldRef<std::string>(&first, a)
        .Swap(second.GetReflection()->GetMutableRepeatedFieldRef<std::string>(
            &second, b));
  } else {
    first.GetReflection()->GetMutableRepeatedFieldRef<Message>(&first, a).Swap(
        second.GetReflection()->GetMutableRepeatedFieldRef<Message>(&second,
                                                                    b));
  }
}

}  // namespace torvy::base
