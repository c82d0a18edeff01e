/*
 * Reads and merges lists in which a configuration switches named items on and off. During a YAML
 * parse the bound hook turns list elements into entry messages and collects user errors in the
 * shared ProtoFromYaml state. The merge works through reflection in stages: it indexes the source
 * by name, rejects contradictions, then rewrites the destination's enabled list and after it the
 * disabled one. Positions travel in a vector edited in step with the list, so an entry's origin
 * survives the merge.
 */
#include "torvy/base/protobuf/enabled_list.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/merge.h"
#include "torvy/base/protobuf/yaml_position.h"

namespace torvy::base {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Conflicts are reported against the repository file whichever layer held
// them: that is where users fix their lists.
constexpr char kRepositoryFile[] = ".torvy/torvy.yaml";

// Removes element `index`, keeping the order of the others.
void RemoveElement(Message& message, const FieldDescriptor* field, int index,
                   std::vector<YamlPosition>& positions) {
  const Reflection* reflection = message.GetReflection();
  const int size = reflection->FieldSize(message, field);
  // Neighbour swaps carry the doomed element to the end, where RemoveLast can drop it. With [a, b,
  // c] and index 0 the list goes through [b, a, c] to [b, c, a] and ends as [b, c].
  for (int k = index; k + 1 < size; ++k) {
    reflection->SwapElements(&message, field, k, k + 1);
  }
  reflection->RemoveLast(&message, field);
  positions.erase(positions.begin() + index);
}

// Rejects map fields explicitly because descriptors also present them as repeated messages. A null
// `field`, the result of looking up an unknown number, gives false.
bool IsRepeatedOf(const FieldDescriptor* field, FieldDescriptor::CppType type) {
  return field != nullptr && field->is_repeated() && !field->is_map() &&
         field->cpp_type() == type;
}

}  // namespace

void ParseEnabledList(const YAML::Node& node, Message* message,
                      const FieldDescriptor* field, ProtoFromYaml& state,
                      YamlValidator* validator) {
  const YAML::NodeType::value type = node.Type();  // throws for invalid nodes
  // Comes before the type checks, so a bare `enabled:` is accepted and leaves the field as it was.
  if (type == YAML::NodeType::Undefined || type == YAML::NodeType::Null) return;
  const Descriptor* entry_type = field->message_type();
  if (entry_type == nullptr || entry_type->field_count() == 0) {
    state.AddError(node,
                   "Incoming 'enabled' object does not contain any fields");
    return;
  }
  // Taken by declaration order, not by field number, so reordering the entry type's fields changes
  // which one is the name.
  const FieldDescriptor* name_field = entry_type->field(0);
  if (name_field->type() != FieldDescriptor::TYPE_STRING ||
      name_field->is_repeated()) {
    state.AddError(node,
                   "Expected incoming 'enabled' object to have the first field "
                   "contain a string");
    return;
  }
  if (type != YAML::NodeType::Sequence) {
    state.AddError(node, "Expected value at this location to be a sequence");
    return;
  }
  const Reflection* reflection = message->GetReflection();
  const Message* prototype =
      reflection->GetMessageFactory()->GetPrototype(entry_type);
  // An early return from this loop keeps the entries already added but records no positions for
  // the list: `[a, [b], d]` leaves just `a`.
  for (const YAML::Node& element : node) {
    std::unique_ptr<Message> entry(prototype->New());
    if (element.IsScalar()) {
      // The null parser means field hooks do not run inside an entry; the validator still applies.
      state.ParseField(element, entry.get(), name_field, nullptr, validator);
    } else if (element.IsMap()) {
      if (element.size() != 1) {
        state.AddError(
            element,
            fmt::format(
                "Expected only a single key in enabled array, but received: {}",
                element.size()));
        return;
      }
      const auto pair = *element.begin();
      const YAML::Node details = pair.second;
      if (!pair.first.IsScalar()) {
        state.AddError(pair.first, "Expected a name as the key of this entry");
        return;
      }
      if (!details.IsNull() && !details.IsMap()) {
        state.AddError(details,
                       fmt::format("Expected the settings of '{}' to be a map",
                                   pair.first.Scalar()));
        return;
      }
      state.ParseField(pair.first, entry.get(), name_field, nullptr, validator);
      // Goes by the entry type's fields, not by the mapping's keys, so a key that names no field
      // (`unknown: 1`) is passed over without an error. Index 0 is left out because the mapping's
      // key has already supplied the name.
      for (int f = 1; f < entry_type->field_count(); ++f) {
        const FieldDescriptor* detail = entry_type->field(f);
        const YAML::Node value = details[detail->name()];
        if (!value.IsDefined()) continue;
        state.ParseField(value, entry.get(), detail, nullptr, validator);
      }
    } else {
      state.AddError(
          element,
          "The values in the enabled array can only be either a Map or String");
      return;
    }
    // The list takes ownership here. An entry whose fields had errors is added too; the recorded
    // errors make the parse throw later.
    reflection->AddAllocatedMessage(message, field, entry.release());
  }
  state.SetRepeatedFieldPositions(message, node, field);
}

ParseHook EnabledListHook(YamlValidator* validator) {
  // Captures the bare pointer, so the validator has to outlive the hook's use, and handlers added
  // to it afterwards still take effect.
  return [validator](const YAML::Node& node, Message* message,
                     const FieldDescriptor* field, ProtoFromYaml& state) {
    ParseEnabledList(node, message, field, state, validator);
  };
}

void MergeEnabledDisabled(
    Message& destination, const Message& source, int enabled_field,
    int disabled_field,
    const std::function<std::string(const Message&)>& name_of) {
  const FieldDescriptor* enabled =
      destination.GetDescriptor()->FindFieldByNumber(enabled_field);
  const FieldDescriptor* disabled =
      destination.GetDescriptor()->FindFieldByNumber(disabled_field);
  const FieldDescriptor* source_enabled =
      source.GetDescriptor()->FindFieldByNumber(enabled_field);
  const FieldDescriptor* source_disabled =
      source.GetDescriptor()->FindFieldByNumber(disabled_field);
  // Absent or mismatched fields on either side turn the merge into a no-op.
  if (!IsRepeatedOf(enabled, FieldDescriptor::CPPTYPE_MESSAGE) ||
      !IsRepeatedOf(source_enabled, FieldDescriptor::CPPTYPE_MESSAGE) ||
      !IsRepeatedOf(disabled, FieldDescriptor::CPPTYPE_STRING) ||
      !IsRepeatedOf(source_disabled, FieldDescriptor::CPPTYPE_STRING)) {
    return;
  }
  const Reflection* to = destination.GetReflection();
  const Reflection* from = source.GetReflection();

  // try_emplace keeps the first index of a repeated source name. The map's ordering also decides
  // the order of names in the conflict message and of newly appended entries.
  std::map<std::string, int> enabling;
  for (int j = 0; j < from->FieldSize(source, source_enabled); ++j) {
    enabling.try_emplace(
        name_of(from->GetRepeatedMessage(source, source_enabled, j)), j);
  }
  std::map<std::string, int> disabling;
  for (int j = 0; j < from->FieldSize(source, source_disabled); ++j) {
    disabling.try_emplace(from->GetRepeatedString(source, source_disabled, j),
                          j);
  }
  std::vector<std::string> conflicts;
  for (const auto& [name, index] : enabling) {
    if (disabling.contains(name)) conflicts.push_back(name);
  }
  // Must stay ahead of the first write to `destination`, which the throw has to leave unchanged.
  if (!conflicts.empty()) {
    throw YamlParseException(
        {YamlError(YamlPosition(kRepositoryFile, 0, 0),
                   fmt::format("{} cannot be both enabled and disabled",
                               fmt::join(conflicts, ", ")))},
        kRepositoryFile);
  }

  const std::vector<YamlPosition> enabling_positions =
      GetRepeatedFieldPositions(source, source_enabled);
  const std::vector<YamlPosition> disabling_positions =
      GetRepeatedFieldPositions(source, source_disabled);

  std::vector<YamlPosition> positions =
      GetRepeatedFieldPositions(destination, enabled);
  std::set<std::string> seen;
  // Runs backwards so that removals do not shift the indexes still to visit, and so that the first
  // sighting of a name is its last occurrence: [a@1, b, a@2] becomes [b, a@2] when both `a`
  // entries share a name.
  for (int i = to->FieldSize(destination, enabled) - 1; i >= 0; --i) {
    Message* element = to->MutableRepeatedMessage(&destination, enabled, i);
    const std::string name = name_of(*element);
    // A repeated name keeps its last occurrence.
    if (!seen.insert(name).second) {
      RemoveElement(destination, enabled, i, positions);
    } else if (auto it = enabling.find(name); it != enabling.end()) {
      OverlayMessage(*element, from->GetRepeatedMessage(source, source_enabled,
                                                        it->second));
      positions[i] = enabling_positions[it->second];
    } else if (disabling.contains(name)) {
      RemoveElement(destination, enabled, i, positions);
    }
  }
  // Names met in the destination are in `seen`, so what remains is new: `zed` and `alpha` are
  // appended as `alpha`, `zed`.
  for (const auto& [name, index] : enabling) {
    if (seen.contains(name)) continue;
    to->AddMessage(&destination, enabled)
        ->CopyFrom(from->GetRepeatedMessage(source, source_enabled, index));
    positions.push_back(enabling_positions[index]);
  }
  StoreRepeatedPositions(&destination, positions, enabled);

  std::vector<YamlPosition> disabled_positions =
      GetRepeatedFieldPositions(destination, disabled);
  std::set<std::string> kept;
  for (int i = to->FieldSize(destination, disabled) - 1; i >= 0; --i) {
    const std::string name = to->GetRepeatedString(destination, disabled, i);
    // Disabled names are compared as written, while `enabling` is keyed by `name_of`. With a
    // version-dropping `name_of`, enabling `ruff@1` therefore removes a disabled `ruff`.
    if (enabling.contains(name)) {
      RemoveElement(destination, disabled, i, disabled_positions);
      continue;
    }
    // A repeated disabled name stays repeated, unlike in the enabled list, and each copy takes the
    // source's position if the source lists it.
    kept.insert(name);
    if (auto it = disabling.find(name); it != disabling.end()) {
      disabled_positions[i] = disabling_positions[it->second];
    }
  }
  for (const auto& [name, index] : disabling) {
    if (kept.contains(name)) continue;
    to->AddString(&destination, disabled, name);
    disabled_positions.push_back(disabling_positions[index]);
  }
  StoreRepeatedPositions(&destination, disabled_positions, disabled);
}

}  // namespace torvy::base
