/*
 * Stores hooks under descriptor pointers, runs the field hooks on values, and turns problems into
 * errors with a position. Field numbers are resolved at registration, so a wrong one throws during
 * setup instead of leaving a hook that never fires. While parsing, a hook's complaint goes into
 * the shared ProtoFromYaml state rather than being thrown, so later problems can still be found.
 * YamlParseException then sorts the collected errors and renders them once. Lookups compare
 * pointers, so hooks must be registered with descriptors from the same pool as the parsed
 * messages.
 */
#include "torvy/base/protobuf/yaml_hooks.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>

#include "torvy/base/protobuf/from_yaml.h"

namespace torvy::base {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

const FieldDescriptor* ResolveField(const Descriptor* descriptor,
                                    int field_number) {
  const FieldDescriptor* field = descriptor->FindFieldByNumber(field_number);
  if (field == nullptr) {
    throw std::runtime_error(
        fmt::format("field_number {} is not valid for descriptor {}",
                    field_number, descriptor->full_name()));
  }
  return field;
}

YamlPosition NodePosition(const YAML::Node& node, std::string_view name) {
  const YAML::Mark mark = node.Mark();
  return YamlPosition(name, mark.line + 1, mark.column + 1);
}

}  // namespace

void YamlParser::AddFieldHandler(const Descriptor* descriptor, int field_number,
                                 ParseHook hook) {
  // ResolveField throws before operator[] can insert a key, so a bad number leaves the registry
  // unchanged.
  field_hooks[ResolveField(descriptor, field_number)] = std::move(hook);
}

void YamlValidator::AddFieldHandler(const Descriptor* descriptor,
                                    int field_number,
                                    FieldValidationHook hook) {
  field_hooks[ResolveField(descriptor, field_number)] = std::move(hook);
}

void YamlValidator::AddMapFieldHandler(const Descriptor* entry,
                                       int key_field_number,
                                       FieldValidationHook hook) {
  map_field_hooks[ResolveField(entry, key_field_number)] = std::move(hook);
}

void YamlValidator::AddMessageHandler(const Descriptor* descriptor,
                                      MessageValidationHook hook) {
  // Registering the same type again replaces its earlier hook.
  message_hooks[descriptor] = std::move(hook);
}

YamlError::YamlError(const YAML::Node& node, std::string_view name,
                     std::string message)
    : position(NodePosition(node, name)), message(std::move(message)) {}

// In the initializers `message` means the parameter, not the member, so it is tested for emptiness
// before being moved from.
YamlError::YamlError(const YAML::Exception& exception, std::string_view name,
                     std::string message)
    : position(name, exception.mark.line + 1, exception.mark.column + 1),
      message(message.empty() ? exception.msg : std::move(message)) {}

namespace {

std::string FormatParseErrors(const std::vector<YamlError>& errors,
                              std::string_view name) {
  std::string lines;
  for (const YamlError& error : errors) {
    if (!lines.empty()) lines += '\n';
    lines += detail::PrefixWithPosition(error.position, error.message);
  }
  return fmt::format("Errors occurred while parsing {}:\n{}", name, lines);
}

// Ordering by position and then by text makes the report independent of the order in which
// problems were found. Duplicates are kept.
std::vector<YamlError> Sorted(std::vector<YamlError> errors) {
  std::sort(errors.begin(), errors.end());
  return errors;
}

}  // namespace

// Members are initialized in the order of their declaration, so errors_ is already sorted when
// message_ is built from it. Swapping the two declarations would format a vector that isn't
// constructed yet.
YamlParseException::YamlParseException(std::vector<YamlError> errors,
                                       std::string_view name)
    : std::runtime_error("base::YamlParseException"),
      errors_(Sorted(std::move(errors))),
      message_(FormatParseErrors(errors_, name)) {}

void ValidateFieldValue(const YamlValidator& validator,
                        const FieldDescriptor* field, const std::string& text,
                        const YAML::Node& node, ProtoFromYaml& state) {
  auto it = validator.field_hooks.find(field);
  if (it == validator.field_hooks.end()) return;
  if (std::optional<std::string> error = it->second(text)) {
    state.AddError(node, std::move(*error));
  }
}

// Hooks take a string, and default_value_string() may be called only on string-typed fields, hence
// the early return. A hook that rejects the default in effect makes the field required.
void ValidateMissingField(const YamlValidator& validator,
                          const FieldDescriptor* field, const YAML::Node& node,
                          ProtoFromYaml& state) {
  if (field->type() != FieldDescriptor::TYPE_STRING) return;
  auto it = validator.field_hooks.find(field);
  if (it == validator.field_hooks.end()) return;
  if (std::optional<std::string> error =
          it->second(field->default_value_string())) {
    // An absent field has no node of its own, so the error goes to the one the caller passes.
    state.AddError(node, std::move(*error));
  }
}

std::optional<YamlError> RunParserExceptionHandlers(
    const std::vector<ParserExceptionHandler>& handlers,
    const YAML::ParserException& exception, std::string_view name) {
  for (const ParserExceptionHandler& handler : handlers) {
    if (std::optional<std::string_view> text = handler(exception)) {
      // An empty text still ends the search, but the YamlError constructor then falls back to the
      // library's own message.
      return YamlError(exception, name, std::string(*text));
    }
  }
  return std::nullopt;
}

}  // namespace torvy::base
