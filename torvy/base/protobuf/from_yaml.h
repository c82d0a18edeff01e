// YAML-to-message parser: reads a YAML document into any protocol-buffer
// message by reflection, merging into what the message already holds.
//
// Every problem it can recover from is collected with its position, and all
// of them are thrown together as one YamlParseException at the end:
//
//   torvy::base::YamlValidator validator;
//   torvy::base::MergeFromYamlFile(config, repo_root, ".torvy/torvy.yaml",
//                                  {.validator = &validator});
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/base/protobuf/yaml_position.h"

namespace torvy::base {

struct YamlParseOptions {
  // Parse hooks; null for none.
  const YamlParser* parser = nullptr;
  // Validation hooks; null for none. Hooks may register more while parsing.
  YamlValidator* validator = nullptr;
  // Keeps positions in the message (see yaml_position.h); false strips every
  // unknown field from the message tree after a successful parse.
  bool keep_positions = false;
};

// The state of one parse, handed to every parse hook.
class ProtoFromYaml {
 public:
  explicit ProtoFromYaml(std::string name) : name(std::move(name)) {}

  // A mapping into a message of type `descriptor`.
  void ParseMessage(const YAML::Node& node, google::protobuf::Message* message,
                    const google::protobuf::Descriptor* descriptor,
                    const YamlParser* parser, YamlValidator* validator);
  // One field's value, whatever kind of node it is.
  void ParseField(const YAML::Node& node, google::protobuf::Message* message,
                  const google::protobuf::FieldDescriptor* field,
                  const YamlParser* parser, YamlValidator* validator);
  // A scalar into a singular field; parse hooks are never consulted below a
  // scalar.
  void ParseScalarField(const YAML::Node& node,
                        google::protobuf::Message* message,
                        const google::protobuf::FieldDescriptor* field,
                        YamlValidator* validator);
  // A mapping into a singular message field or a map field.
  void ParseMapField(const YAML::Node& node, google::protobuf::Message* message,
                     const google::protobuf::FieldDescriptor* field,
                     const YamlParser* parser, YamlValidator* validator);

  // Collects `text` at the node's position.
  void AddError(const YAML::Node& node, std::string text);
  // Appends the node's position as the position of a singular field.
  void SetFieldPosition(google::protobuf::Message* message,
                        const YAML::Node& node,
                        const google::protobuf::FieldDescriptor* field);
  // Replaces the positions of a repeated field by those of the sequence's
  // elements.
  void SetRepeatedFieldPositions(
      google::protobuf::Message* message, const YAML::Node& sequence,
      const google::protobuf::FieldDescriptor* field);

  // The document name: the file of every position and error of this parse.
  std::string name;
  // In the order found.
  std::vector<YamlError> errors;

 private:
  void ParseSequence(const YAML::Node& node, google::protobuf::Message* message,
                     const google::protobuf::FieldDescriptor* field,
                     const YamlParser* parser, YamlValidator* validator);
  void ParseEnum(const YAML::Node& node, google::protobuf::Message* message,
                 const google::protobuf::FieldDescriptor* field);
  YamlPosition PositionOf(const YAML::Node& node) const;
};

// A document may expand, through its aliases, to this many nodes per byte
// of its text plus the allowance; a larger one is refused as an error.
inline constexpr size_t kYamlNodesPerByte = 4;
inline constexpr size_t kYamlNodeAllowance = 10000;

// Parses `yaml` and merges it into `message`; `name` names the document in
// positions and in the exception. Throws YamlParseException.
void MergeFromYamlString(google::protobuf::Message& message,
                         std::string_view name, std::string_view yaml,
                         const YamlParseOptions& options);

// Parses the file `file` (joined to `base` when relative) and merges it into
// `message`. Positions name the file relative to `base`; the exception names
// the path opened. Only a regular file of at most kMaxReadFileSize bytes is
// read. Throws YamlParseException (also when the file is anything else or
// larger), and ErrnoException when it cannot be opened or read.
void MergeFromYamlFile(google::protobuf::Message& message,
                       const std::filesystem::path& base,
                       const std::filesystem::path& file,
                       const YamlParseOptions& options);

}  // namespace torvy::base
