/*
 * Moves YAML scalars into protobuf fields through reflection. A switch on the field's C++ type
 * picks the matching setter and adder, and a shared helper converts the node and then calls one of
 * the two. Conversion comes before any write, so a scalar that does not fit leaves the message as
 * it was. Enum names and the type names for error texts are looked up separately, and enum fields
 * are not stored here.
 */
#include "torvy/base/protobuf/conversion.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <yaml-cpp/yaml.h>

#include <map>

namespace torvy::base {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";

bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }

std::string AsciiUpper(std::string text) {
  for (char& c : text) {
    if (IsAsciiLower(c)) c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// OperatingSystem -> OPERATING_SYSTEM
std::string EnumPrefix(const std::string& type_name) {
  std::string prefix;
  for (size_t i = 0; i < type_name.size(); ++i) {
    // An underscore goes only between a lower-case letter and an upper-case one. A run of capitals
    // or a digit adds none, so HTTPMode becomes HTTPMODE and Level2Mode becomes LEVEL2MODE.
    if (i > 0 && IsAsciiUpper(type_name[i]) && IsAsciiLower(type_name[i - 1])) {
      prefix += '_';
    }
    prefix += type_name[i];
  }
  return AsciiUpper(std::move(prefix));
}

// A failed conversion throws before the assignment, so the value keeps what it held. Exceptions
// other than BadConversion are passed on.
template <typename T>
bool Convert(const YAML::Node& node, T& value) {
  try {
    value = node.as<T>();
    return true;
  } catch (const YAML::BadConversion&) {
    return false;
  }
}

// Sets or adds one converted value through reflection.
template <typename T, typename Set, typename Add>
bool Store(const YAML::Node& node, Message* message,
           const FieldDescriptor* field, Set set, Add add) {
  // Converted into a local first, so the message is not touched on failure. The setter and adder
  // arrive as Reflection member pointers, and the field's repeated flag decides which one runs.
  T value;
  if (!Convert(node, value)) return false;
  const Reflection* reflection = message->GetReflection();
  if (field->is_repeated()) {
    (reflection->*add)(message, field, value);
  } else {
    (reflection->*set)(message, field, value);
  }
  return true;
}

// Text without the binary tag is taken byte for byte as written. Tagged text is base64, which
// YAML::Binary decodes.
bool ConvertBytes(const YAML::Node& node, std::string& bytes) {
  if (node.Tag() != kBinaryTag) return Convert(node, bytes);
  YAML::Binary binary;
  if (!Convert(node, binary)) return false;
  // Copied by length, so zero bytes inside the data are kept.
  bytes.assign(reinterpret_cast<const char*>(binary.data()), binary.size());
  return true;
}

}  // namespace

const google::protobuf::EnumValueDescriptor* FindEnumValue(
    const google::protobuf::EnumDescriptor* enum_type, std::string text) {
  // The exact name wins, so values without the usual prefix can still be found in their own
  // spelling.
  if (const auto* value = enum_type->FindValueByName(text)) return value;
  // For OperatingSystem, "linux" becomes OPERATING_SYSTEM_LINUX. The prefix is added even if the
  // text already has it, so "level_high" is looked up as LEVEL_LEVEL_HIGH.
  return enum_type->FindValueByName(
      fmt::format("{}_{}", EnumPrefix(enum_type->name()), AsciiUpper(text)));
}

std::string_view YamlTypeName(const FieldDescriptor* field) {
  // Allocated once and never freed, so the table stays usable while other static objects are
  // destroyed at exit.
  static const auto* const kNames =
      new std::map<std::string_view, std::string_view>{
          {"string", "string"}, {"int32", "integer"},  {"int64", "integer"},
          {"double", "float"},  {"uint32", "integer"}, {"uint64", "integer"},
          {"float", "float"},   {"bool", "boolean"},   {"bytes", "binary"},
      };
  // Looked up by the declared protobuf type, not the C++ type, so sint32 and fixed64 have no entry
  // although they can be stored as integers.
  auto it = kNames->find(field->type_name());
  return it == kNames->end() ? std::string_view() : it->second;
}

bool StoreScalar(const YAML::Node& node, Message* message,
                 const FieldDescriptor* field) {
  // There is no default case, so compilers that check enum switches can point out a type that is
  // not handled.
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return Store<double>(node, message, field, &Reflection::SetDouble,
                           &Reflection::AddDouble);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return Store<float>(node, message, field, &Reflection::SetFloat,
                          &Reflection::AddFloat);
    case FieldDescriptor::CPPTYPE_INT32:
      return Store<int32_t>(node, message, field, &Reflection::SetInt32,
                            &Reflection::AddInt32);
    case FieldDescriptor::CPPTYPE_INT64:
      return Store<int64_t>(node, message, field, &Reflection::SetInt64,
                            &Reflection::AddInt64);
    case FieldDescriptor::CPPTYPE_UINT32:
      return Store<uint32_t>(node, message, field, &Reflection::SetUInt32,
                             &Reflection::AddUInt32);
    case FieldDescriptor::CPPTYPE_UINT64:
      return Store<uint64_t>(node, message, field, &Reflection::SetUInt64,
                             &Reflection::AddUInt64);
    case FieldDescriptor::CPPTYPE_BOOL:
      return Store<bool>(node, message, field, &Reflection::SetBool,
                         &Reflection::AddBool);
    // String and bytes fields share this C++ type, so the declared type decides whether a binary
    // tag is honoured.
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string text;
      const bool ok = field->type() == FieldDescriptor::TYPE_BYTES
                          ? ConvertBytes(node, text)
                          : Convert(node, text);
      if (!ok) return false;
      const Reflection* reflection = message->GetReflection();
      if (field->is_repeated()) {
        reflection->AddString(message, field, std::move(text));
      } else {
        reflection->SetString(message, field, std::move(text));
      }
      return true;
    }
    // These need more than a scalar conversion, so the caller gets false and the message stays
    // unchanged.
    case FieldDescriptor::CPPTYPE_ENUM:
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return false;
}

}  // namespace torvy::base
