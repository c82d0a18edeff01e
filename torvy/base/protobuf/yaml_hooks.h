// Hook registries of the YAML-to-message parser, the error record it
// collects and the exception that carries all of them to the caller.
//
// YamlParser holds parse hooks that replace the default conversion of one
// field; YamlValidator holds checks that see values after they were read.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/base/protobuf/yaml_position.h"

namespace YAML {
class Exception;
class Node;
class ParserException;
}  // namespace YAML

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace torvy::base {

class ProtoFromYaml;

// Fills `field` of the message from the YAML value in place of the parser.
using ParseHook = std::function<void(
    const YAML::Node&, google::protobuf::Message*,
    const google::protobuf::FieldDescriptor*, ProtoFromYaml&)>;
// Returns an error text for a bad value.
using FieldValidationHook =
    std::function<std::optional<std::string>(const std::string&)>;
// Returns an error text for a bad message.
using MessageValidationHook =
    std::function<std::optional<std::string>(const google::protobuf::Message&)>;
// Returns a text that replaces the message of a YAML syntax error.
using ParserExceptionHandler = std::function<std::optional<std::string_view>(
    const YAML::ParserException&)>;

// Parse hooks, keyed by field.
struct YamlParser {
  // Registers `hook` for the field numbered `field_number` of `descriptor`,
  // replacing an earlier one. Throws std::runtime_error for a number that
  // names no field.
  void AddFieldHandler(const google::protobuf::Descriptor* descriptor,
                       int field_number, ParseHook hook);

  std::map<const google::protobuf::FieldDescriptor*, ParseHook> field_hooks;
};

// Validation hooks and handlers of syntax errors.
struct YamlValidator {
  // Checks the values of a string field and the keys of a map field.
  void AddFieldHandler(const google::protobuf::Descriptor* descriptor,
                       int field_number, FieldValidationHook hook);
  // Checks the keys of a map; `entry` is the map's entry type and
  // `key_field_number` the number of its key field.
  void AddMapFieldHandler(const google::protobuf::Descriptor* entry,
                          int key_field_number, FieldValidationHook hook);
  // Checks a whole message after all its keys were read.
  void AddMessageHandler(const google::protobuf::Descriptor* descriptor,
                         MessageValidationHook hook);

  std::map<const google::protobuf::FieldDescriptor*, FieldValidationHook>
      field_hooks;
  // Keyed by the key field of a map's entry type.
  std::map<const google::protobuf::FieldDescriptor*, FieldValidationHook>
      map_field_hooks;
  std::map<const google::protobuf::Descriptor*, MessageValidationHook>
      message_hooks;
  // Tried in order; the first text returned wins.
  std::vector<ParserExceptionHandler> parser_exception_handlers;
};

// One problem found in a YAML document.
struct YamlError {
  YamlError(YamlPosition position, std::string message)
      : position(std::move(position)), message(std::move(message)) {}
  // At the node's position in the document `name`; a node without content
  // gives line 0 and column 0.
  YamlError(const YAML::Node& node, std::string_view name, std::string message);
  // At the exception's mark; an empty `message` keeps the library's own.
  YamlError(const YAML::Exception& exception, std::string_view name,
            std::string message = {});

  YamlPosition position;
  std::string message;

  friend bool operator<(const YamlError& a, const YamlError& b) {
    if (a.position != b.position) return a.position < b.position;
    return a.message < b.message;
  }
};

// All problems of one document, sorted by position, one line each.
class YamlParseException : public std::runtime_error {
 public:
  YamlParseException(std::vector<YamlError> errors, std::string_view name);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::vector<YamlError>& errors() const { return errors_; }

 private:
  std::vector<YamlError> errors_;
  std::string message_;
};

// Runs the field hook of `field`, if any, on `text`; an error goes to `node`.
void ValidateFieldValue(const YamlValidator& validator,
                        const google::protobuf::FieldDescriptor* field,
                        const std::string& text, const YAML::Node& node,
                        ProtoFromYaml& state);

// Runs the field hook of an absent string field on its schema default.
void ValidateMissingField(const YamlValidator& validator,
                          const google::protobuf::FieldDescriptor* field,
                          const YAML::Node& node, ProtoFromYaml& state);

// The error of the first handler that returns a text, or nothing.
std::optional<YamlError> RunParserExceptionHandlers(
    const std::vector<ParserExceptionHandler>& handlers,
    const YAML::ParserException& exception, std::string_view name);

}  // namespace torvy::base
