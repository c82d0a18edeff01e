/*
 * Turns a protobuf message into a YAML tree by reflection. ToYaml collects the set fields, sorts
 * them, and writes them either in a shorthand form built around the message's name or as a map
 * through FieldsToYaml, which leads back to ToYaml for nested messages. Problems are appended to
 * one `errors` list while the conversion carries on; ToYamlNode turns a non-empty list into a
 * single exception, and ToYamlString emits the node it gets from there.
 */
#include "torvy/base/protobuf/to_yaml.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <tuple>

#include "torvy/base/proto/v1/options.pb.h"

namespace torvy::base {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The standard YAML tag for base64 data; it lets a reader tell encoded bytes from an ordinary
// string.
constexpr char kYamlBinaryTag[] = "tag:yaml.org,2002:binary";

// These two test ASCII letters only and ignore the locale; digits and underscores are neither
// upper nor lower.
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// (has no sort key, sort key or 0, name): keyed fields first.
std::tuple<bool, int32_t, const std::string&> OrderKey(
    const FieldDescriptor* field) {
  const auto& options =
      field->options().GetExtension(torvy::base_proto::v1::field_options);
  // Asking for the oneof case separates an explicit sort key of 0 from no key at all; the value
  // alone would read 0 for both.
  const bool keyed = options.optional_sort_key_case() ==
                     torvy::base_proto::v1::FieldOptions::kSortKey;
  // False sorts before true, hence the negation. Fields with keys 2 and 1 and an unkeyed field
  // come out as 1, 2, unkeyed; ties fall back to the name. The tuple refers to the name held by
  // the descriptor and does not copy it.
  return {!keyed, keyed ? options.sort_key() : 0, field->name()};
}

// Settles the node in its compact form when the type allows shorthand and
// the message has a name; returns whether it did.
bool ShorthandToYaml(const Reflection* reflection, const Message& message,
                     std::vector<const FieldDescriptor*> fields,
                     YAML::Node& node, std::vector<std::string>& errors) {
  const Descriptor* descriptor = message.GetDescriptor();
  const FieldDescriptor* name = descriptor->FindFieldByName("name");
  // This check and the two after it reject a type whose `name` cannot serve as a YAML key. Each
  // records an error and returns false with the node untouched, so the caller goes on with the
  // long form.
  if (name == nullptr) {
    errors.push_back(
        "'allow_shorthand = true' set on type without 'name' "
        "field: " +
        descriptor->full_name());
    return false;
  }
  if (name->type() != FieldDescriptor::TYPE_STRING) {
    errors.push_back(
        "'allow_shorthand = true' set on type with wrong 'name' "
        "type (expected 'name' to be 'string'): " +
        descriptor->full_name());
    return false;
  }
  if (name->is_repeated()) {
    errors.push_back(
        "'allow_shorthand = true' set on type with repeated "
        "'name' field (expected 'name' to be singular): " +
        descriptor->full_name());
    return false;
  }
  auto it = std::find(fields.begin(), fields.end(), name);
  // `fields` holds set fields only, so an unnamed message lands here. That is no error; it is
  // simply written in the long form.
  if (it == fields.end()) return false;
  const std::string value = reflection->GetString(message, name);
  // A message with only name 'a' set becomes the scalar `a`. If run 'x' is set too, the code below
  // yields `a: {run: x}` instead.
  if (fields.size() == 1) {
    node = value;
    return true;
  }
  // The name is already the key and must not be repeated inside the value. `fields` is a by-value
  // copy, so the caller's list keeps its entry.
  fields.erase(it);
  YAML::Node rest;
  FieldsToYaml(reflection, message, fields, rest, errors);
  node[value] = rest;
  return true;
}

// Orders map entries by key value: the reflection lists them in hash order,
// which changes from run to run, and emitted files must not.
bool MapKeyLess(const Message& a, const Message& b,
                const FieldDescriptor* key) {
  const Reflection* ra = a.GetReflection();
  const Reflection* rb = b.GetReflection();
  // Comparing by the key's own type keeps numbers in numeric order: 9 comes before 10, which a
  // comparison of their text would reverse.
  switch (key->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return ra->GetInt32(a, key) < rb->GetInt32(b, key);
    case FieldDescriptor::CPPTYPE_INT64:
      return ra->GetInt64(a, key) < rb->GetInt64(b, key);
    case FieldDescriptor::CPPTYPE_UINT32:
      return ra->GetUInt32(a, key) < rb->GetUInt32(b, key);
    case FieldDescriptor::CPPTYPE_UINT64:
      return ra->GetUInt64(a, key) < rb->GetUInt64(b, key);
    case FieldDescriptor::CPPTYPE_BOOL:
      return ra->GetBool(a, key) < rb->GetBool(b, key);
    case FieldDescriptor::CPPTYPE_STRING:
      return ra->GetString(a, key) < rb->GetString(b, key);
    default:
      // Map keys are integral, boolean or string types only.
      return false;
  }
}

void RepeatedElementToYaml(const Reflection* reflection, const Message& message,
                           const FieldDescriptor* field, int index,
                           YAML::Node& node) {
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      node = reflection->GetRepeatedInt32(message, field, index);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      node = reflection->GetRepeatedInt64(message, field, index);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      node = reflection->GetRepeatedUInt32(message, field, index);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      node = reflection->GetRepeatedUInt64(message, field, index);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      node = reflection->GetRepeatedDouble(message, field, index);
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      node = reflection->GetRepeatedFloat(message, field, index);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      node = reflection->GetRepeatedBool(message, field, index);
      break;
    // Unlike the other scalars, an enum is written by name, shortened with the enum type's own
    // name.
    case FieldDescriptor::CPPTYPE_ENUM: {
      const auto* value = reflection->GetRepeatedEnum(message, field, index);
      node = EnumValueYamlName(value->name(), field->enum_type()->name());
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      const std::string value =
          reflection->GetRepeatedString(message, field, index);
      // String and bytes fields share one C++ type, so only the declared type tells them apart.
      // Bytes may hold data that is not valid text and are written as base64.
      if (field->type() == FieldDescriptor::TYPE_BYTES) {
        node = YAML::EncodeBase64(
            reinterpret_cast<const unsigned char*>(value.data()), value.size());
        node.SetTag(kYamlBinaryTag);
      } else {
        node = value;
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;  // handled by the caller
  }
}

}  // namespace

// Strips the prefix derived from the enum's type name and lowercases the rest: "LEVEL_HIGH" of
// type "Level" becomes "high". A value without that prefix is returned unchanged, capitals
// included.
std::string EnumValueYamlName(std::string_view value_name,
                              std::string_view type_name) {
  std::string prefix;
  size_t word_start = 0;
  // Appends the characters from `word_start` up to `end` in capitals, followed by an underscore.
  // The caller has to advance `word_start` afterwards, or the next word would include this one
  // again.
  auto add_word = [&](size_t end) {
    for (size_t k = word_start; k < end; ++k) {
      char c = type_name[k];
      prefix += IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
    }
    prefix += '_';
  };
  // A word starts at a capital that follows a lowercase letter, or at one that precedes a
  // lowercase letter, which closes an acronym. In "HTTPMode" the capitals T, T and P meet neither
  // condition, but M is followed by 'o', so the prefix becomes "HTTP_MODE_".
  for (size_t i = 1; i < type_name.size(); ++i) {
    const bool lower_to_upper =
        IsLower(type_name[i - 1]) && IsUpper(type_name[i]);
    const bool acronym_end = IsUpper(type_name[i]) &&
                             i + 1 < type_name.size() &&
                             IsLower(type_name[i + 1]);
    if (lower_to_upper || acronym_end) {
      add_word(i);
      word_start = i;
    }
  }
  // The loop adds a word only when the next one starts, so the last is still pending. For an empty
  // type name the prefix stays empty and the value is merely lowercased.
  if (!type_name.empty()) add_word(type_name.size());

  // `substr` clamps its length, so a value shorter than the prefix just compares unequal and is
  // kept as it is.
  if (value_name.substr(0, prefix.size()) != prefix) {
    return std::string(value_name);
  }
  std::string result(value_name.substr(prefix.size()));
  for (char& c : result) {
    if (IsUpper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

std::string SortAsMapKey(const Message& element,
                         std::vector<std::string>& errors) {
  const Descriptor* descriptor = element.GetDescriptor();
  // `id` takes precedence over `name`. Once an `id` field exists the choice is final: if it has
  // the wrong type, an error is recorded and `name` is not tried.
  const FieldDescriptor* field = descriptor->FindFieldByName("id");
  if (field == nullptr) field = descriptor->FindFieldByName("name");
  if (field == nullptr) {
    errors.push_back(
        "'sort_as_map = true' set on type without 'id' or 'name' "
        "field: " +
        descriptor->full_name());
    return "";
  }
  if (field->type() != FieldDescriptor::TYPE_STRING) {
    errors.push_back(fmt::format(
        "'sort_as_map = true' set on type with wrong '{}' type (expected "
        "type=string): {}",
        field->name(), descriptor->full_name()));
    return "";
  }
  if (field->is_repeated()) {
    errors.push_back(fmt::format(
        "'sort_as_map = true' set on type with repeated '{}' field (expected "
        "field to be singular): {}",
        field->name(), descriptor->full_name()));
    return "";
  }
  // An unset key field reads as its default value and takes part in the ordering like any other
  // string.
  return element.GetReflection()->GetString(element, field);
}

void FieldToYaml(const Reflection* reflection, const Message& message,
                 const FieldDescriptor* field, YAML::Node& node,
                 std::vector<std::string>& errors) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
      node = reflection->GetDouble(message, field);
      break;
    case FieldDescriptor::TYPE_FLOAT:
      node = reflection->GetFloat(message, field);
      break;
    // The wire encodings of an integer share one reflection getter, so the cases are grouped by
    // C++ type. Calling a getter of the wrong type is a fatal error in protobuf.
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SFIXED32:
      node = reflection->GetInt32(message, field);
      break;
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_SFIXED64:
      node = reflection->GetInt64(message, field);
      break;
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
      node = reflection->GetUInt32(message, field);
      break;
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
      node = reflection->GetUInt64(message, field);
      break;
    case FieldDescriptor::TYPE_BOOL:
      node = reflection->GetBool(message, field);
      break;
    case FieldDescriptor::TYPE_STRING:
      node = reflection->GetString(message, field);
      break;
    case FieldDescriptor::TYPE_BYTES: {
      const std::string value = reflection->GetString(message, field);
      node = YAML::EncodeBase64(
          reinterpret_cast<const unsigned char*>(value.data()), value.size());
      node.SetTag(kYamlBinaryTag);
      break;
    }
    case FieldDescriptor::TYPE_ENUM:
      node = EnumValueYamlName(reflection->GetEnum(message, field)->name(),
                               field->enum_type()->name());
      break;
    case FieldDescriptor::TYPE_MESSAGE:
      // Recursion passes the same `errors` list down, so problems at any depth reach the outermost
      // caller.
      ToYaml(reflection->GetMessage(message, field), node, errors);
      break;
    case FieldDescriptor::TYPE_GROUP:
      // The field keeps a null placeholder and the conversion continues, so further problems can
      // still be collected.
      node = YAML::Node(YAML::NodeType::Null);
      errors.push_back(fmt::format(
          "ToYaml does not support groups, but '{}' is a group (type: '{}')",
          field->name(), "TYPE_GROUP"));
      break;
  }
}

void FieldsToYaml(const Reflection* reflection, const Message& message,
                  const std::vector<const FieldDescriptor*>& fields,
                  YAML::Node& node, std::vector<std::string>& errors) {
  for (const FieldDescriptor* field : fields) {
    // yaml-cpp nodes are handles: whatever is assigned to `child` below also shows up under this
    // field's name in `node`.
    YAML::Node child = node[field->name()];
    // Map fields also count as repeated in reflection, so this test must come first; otherwise
    // they would be written as a list of key and value messages.
    if (field->is_map()) {
      const FieldDescriptor* key_field = field->message_type()->map_key();
      const FieldDescriptor* value_field = field->message_type()->map_value();
      const int size = reflection->FieldSize(message, field);
      // Sorting pointers avoids copying entries. They stay valid because the message is const and
      // is not changed during the conversion.
      std::vector<const Message*> entries;
      entries.reserve(size);
      for (int i = 0; i < size; ++i) {
        entries.push_back(&reflection->GetRepeatedMessage(message, field, i));
      }
      std::sort(entries.begin(), entries.end(),
                [key_field](const Message* a, const Message* b) {
                  return MapKeyLess(*a, *b, key_field);
                });
      for (const Message* entry_pointer : entries) {
        const Message& entry = *entry_pointer;
        const Reflection* entry_reflection = entry.GetReflection();
        // Key and value need fresh nodes in every round. Since nodes are handles, reusing one
        // would overwrite what earlier entries already refer to.
        YAML::Node key;
        YAML::Node value;
        FieldToYaml(entry_reflection, entry, key_field, key, errors);
        FieldToYaml(entry_reflection, entry, value_field, value, errors);
        child[key] = value;
      }
    } else if (!field->is_repeated()) {
      FieldToYaml(reflection, message, field, child, errors);
    } else {
      const int size = reflection->FieldSize(message, field);
      // Only indices are sorted, as the message itself cannot be reordered. Without `sort_as_map`
      // the list keeps its original order.
      std::vector<int> order(size);
      std::iota(order.begin(), order.end(), 0);
      const bool is_message =
          field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
      if (is_message && field->options()
                            .GetExtension(torvy::base_proto::v1::field_options)
                            .sort_as_map()) {
        std::sort(order.begin(), order.end(), [&](int a, int b) {
          return SortAsMapKey(reflection->GetRepeatedMessage(message, field, a),
                              errors) <
                 SortAsMapKey(reflection->GetRepeatedMessage(message, field, b),
                              errors);
        });
      }
      for (int index : order) {
        if (field->type() == FieldDescriptor::TYPE_GROUP) {
          errors.push_back(fmt::format(
              "ToYaml does not support groups, but '{}' is a group (type: "
              "'{}')",
              field->name(), "TYPE_GROUP"));
          // A group element is skipped entirely, so the emitted list is shorter than the field; a
          // singular group leaves a null instead.
          continue;
        }
        YAML::Node element;
        if (is_message) {
          ToYaml(reflection->GetRepeatedMessage(message, field, index), element,
                 errors);
        } else {
          RepeatedElementToYaml(reflection, message, field, index, element);
        }
        // A message with nothing set stays a null entry.
        child.push_back(element);
      }
    }
  }
}

void ToYaml(const Message& message, YAML::Node& node,
            std::vector<std::string>& errors) {
  const Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields returns set fields only, so unset ones and empty lists do not appear in the output.
  reflection->ListFields(message, &fields);
  std::sort(fields.begin(), fields.end(),
            [](const FieldDescriptor* a, const FieldDescriptor* b) {
              return OrderKey(a) < OrderKey(b);
            });
  // The option is tested first, so types that do not allow shorthand are never checked for a
  // suitable `name`. When the shorthand does not apply, control falls through to the long form.
  if (message.GetDescriptor()
          ->options()
          .GetExtension(torvy::base_proto::v1::message_options)
          .allow_shorthand() &&
      ShorthandToYaml(reflection, message, fields, node, errors)) {
    return;
  }
  FieldsToYaml(reflection, message, fields, node, errors);
}

YAML::Node ToYamlNode(const Message& message) {
  YAML::Node node;
  std::vector<std::string> errors;
  ToYaml(message, node, errors);
  // The node is discarded if anything went wrong, so callers get either a complete tree or one
  // exception that lists the problems, one per line.
  if (!errors.empty()) {
    throw std::runtime_error(fmt::format("{}", fmt::join(errors, "\n")));
  }
  return node;
}

std::string ToYamlString(const Message& message) {
  YAML::Emitter emitter;
  emitter << ToYamlNode(message);
  // The emitter owns the returned buffer; converting it to a std::string copies the text before
  // the emitter is destroyed.
  return emitter.c_str();
}

}  // namespace torvy::base
