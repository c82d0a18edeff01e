/*
 * Turns YAML text into a protobuf message by walking the node tree and the message descriptor
 * together. Both entry points lead to Parse, which loads the tree, bounds its size, looks for
 * repeated keys and hands the root to ParseMessage; from there ParseMessage and ParseField call
 * each other down the tree through the scalar, sequence and map handlers. One ProtoFromYaml object
 * is shared by the whole descent and gathers errors, so a single run can report several mistakes
 * before Parse throws them together. Positions are written along with the values, and a successful
 * Parse strips them unless the options keep them.
 */
#include "torvy/base/protobuf/from_yaml.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/files/path_utils.h"
#include "torvy/base/protobuf/conversion.h"

namespace torvy::base {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Takes the prototype from the parent's own factory so that the new message has the implementation
// the parent's reflection expects when it adopts it. The caller owns the result.
Message* NewMessage(const Descriptor* descriptor, const Message& parent) {
  const Message* prototype =
      parent.GetReflection()->GetMessageFactory()->GetPrototype(descriptor);
  return prototype->New();
}

std::string TypeError(const FieldDescriptor* field) {
  return fmt::format("Key '{}' requires value of type {}", field->name(),
                     YamlTypeName(field));
}

// The mapping's first line as block YAML, for the hint to rewrite it as a
// sequence entry.
std::string FirstLineAsBlock(const YAML::Node& node) {
  // Node copies share their data, so the style is changed on a clone to leave the caller's tree
  // alone.
  YAML::Node copy = YAML::Clone(node);
  copy.SetStyle(YAML::EmitterStyle::Block);
  YAML::Emitter emitter;
  emitter << copy;
  std::string text = emitter.c_str();
  // Without a newline find() gives npos and the whole text is returned. `{a: 1, b: 2}` yields `a:
  // 1`.
  return text.substr(0, text.find('\n'));
}

// Counts the nodes of the tree below `node` as a walk meets them, an
// aliased node once per alias; false once more than `budget` were met.
bool WithinNodeBudget(const YAML::Node& node, size_t& budget) {
  // `budget` is shared by the whole walk and drops by one per visit. `{a: 1}` needs 3, for the
  // mapping, its key and its value; with 2 the visit to the value finds zero, and the refusal
  // passes up through the callers.
  if (budget == 0) return false;
  --budget;
  if (node.IsMap()) {
    for (const auto& pair : node) {
      if (!WithinNodeBudget(pair.first, budget) ||
          !WithinNodeBudget(pair.second, budget)) {
        return false;
      }
    }
  } else if (node.IsSequence()) {
    for (const YAML::Node& element : node) {
      if (!WithinNodeBudget(element, budget)) return false;
    }
  }
  return true;
}

// yaml-cpp marks count from zero, while users are shown lines and columns from one.
std::string MarkText(std::string_view name, const YAML::Mark& mark) {
  return fmt::format("{}:{}:{}", name, mark.line + 1, mark.column + 1);
}

// Adds an error for every key that a mapping below `node` repeats: YAML
// keeps one of the two values, so the other would be dropped unseen. Runs
// after WithinNodeBudget, which bounds the walk; a mapping reached through
// several aliases is reported once.
void AddDuplicateKeyErrors(const YAML::Node& node, ProtoFromYaml& state,
                           std::set<std::string>& reported) {
  if (node.IsSequence()) {
    for (const YAML::Node& element : node) {
      AddDuplicateKeyErrors(element, state, reported);
    }
    return;
  }
  if (!node.IsMap()) return;
  // Most mappings are small: a scan of a short list costs less than a table.
  constexpr size_t kScanned = 16;
  // A mapping uses one of these two containers: 16 keys are still scanned, 17 go into the table.
  // Both keep the mark of a key's first occurrence, so a third copy is reported against the first
  // as well.
  std::vector<std::pair<std::string_view, YAML::Mark>> few;
  std::unordered_map<std::string_view, YAML::Mark> many;
  const bool use_table = node.size() > kScanned;
  if (use_table) many.reserve(node.size());
  for (const auto& pair : node) {
    const YAML::Node& key = pair.first;
    if (!key.IsScalar()) {
      // Collection keys are not compared with one another, but a mapping inside one may itself
      // repeat a key.
      AddDuplicateKeyErrors(key, state, reported);
    } else {
      // The text lives in the document, which outlives the walk.
      const std::string_view text = key.Scalar();
      const YAML::Mark* first = nullptr;
      if (use_table) {
        const auto [it, inserted] = many.try_emplace(text, key.Mark());
        if (!inserted) first = &it->second;
      } else {
        const auto it =
            std::find_if(few.begin(), few.end(),
                         [&](const auto& e) { return e.first == text; });
        if (it != few.end()) {
          first = &it->second;
        } else {
          few.emplace_back(text, key.Mark());
        }
      }
      if (first != nullptr) {
        const std::string second = MarkText(state.name, key.Mark());
        // Identifies the error by the repeated key's place in the document, which is the same
        // through whichever alias the walk arrives.
        if (reported.insert(second).second) {
          // For `{a: 1, a: 2}` in e.yaml the error sits at the second key, e.yaml:1:8, and its
          // text names both 1:2 and 1:8.
          state.AddError(
              key, fmt::format("'{}' is given twice in one mapping, at {} and "
                               "at {}; give it once",
                               text, MarkText(state.name, *first), second));
        }
      }
    }
    AddDuplicateKeyErrors(pair.second, state, reported);
  }
}

// Runs one parse of `text`.
void Parse(Message& message, std::string name, std::string_view exception_name,
           std::string_view text, const YamlParseOptions& options) {
  // `name` is moved from here, so the code below reads state.name. Error positions carry that
  // name, whereas `exception_name` goes to the exception itself.
  ProtoFromYaml state(std::move(name));
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    // Aliases share one node, so a small document can stand for an
    // exponential tree; every walk below would pay for all of it.
    size_t budget = kYamlNodesPerByte * text.size() + kYamlNodeAllowance;
    if (!WithinNodeBudget(root, budget)) {
      // Not a YAML::ParserException, so it passes the handler below and reaches the caller as it
      // is.
      throw YamlParseException(
          {YamlError(YamlPosition(state.name, 1, 1),
                     "the document expands to too many values through its "
                     "aliases (*name); repeat fewer of them")},
          exception_name);
    }
    std::set<std::string> reported;
    // Adds to state.errors without throwing, so repeated keys are listed ahead of the errors
    // ParseMessage finds in the same run.
    AddDuplicateKeyErrors(root, state, reported);
    state.ParseMessage(root, &message, message.GetDescriptor(), options.parser,
                       options.validator);
  } catch (const YAML::ParserException& exception) {
    // An error supplied by the validator's handlers takes the place of the general one built from
    // the exception, which is used when there is no validator or the handlers give nothing.
    std::optional<YamlError> error;
    if (options.validator != nullptr) {
      error = RunParserExceptionHandlers(
          options.validator->parser_exception_handlers, exception, state.name);
    }
    state.errors.push_back(error ? std::move(*error)
                                 : YamlError(exception, state.name));
    throw YamlParseException(std::move(state.errors), exception_name);
  }
  // Fields that parsed are already in `message` by now. The throw does not roll them back, and
  // their positions stay too, because the stripping comes later.
  if (!state.errors.empty()) {
    throw YamlParseException(std::move(state.errors), exception_name);
  }
  if (options.keep_positions) {
    // Records which document filled the message; 0:0 stands for no particular place in it.
    AppendFieldPosition(&message, kDocumentPositionNumber,
                        YamlPosition(state.name, 0, 0));
  } else {
    StripYamlPositions(message);
  }
}

}  // namespace

YamlPosition ProtoFromYaml::PositionOf(const YAML::Node& node) const {
  const YAML::Mark mark = node.Mark();
  return YamlPosition(name, mark.line + 1, mark.column + 1);
}

// Records the error and returns, so the caller itself has to leave or skip the bad value.
void ProtoFromYaml::AddError(const YAML::Node& node, std::string text) {
  errors.emplace_back(node, name, std::move(text));
}

void ProtoFromYaml::SetFieldPosition(Message* message, const YAML::Node& node,
                                     const FieldDescriptor* field) {
  // Protobuf field numbers start at 1, so zero is a programming error and is thrown, not gathered
  // with the user's mistakes.
  if (field->number() == 0) {
    throw std::runtime_error("Field descriptor number zero!");
  }
  AppendFieldPosition(message, field->number(), PositionOf(node));
}

void ProtoFromYaml::SetRepeatedFieldPositions(Message* message,
                                              const YAML::Node& sequence,
                                              const FieldDescriptor* field) {
  std::vector<YamlPosition> positions;
  positions.reserve(sequence.size());
  for (const YAML::Node& element : sequence) {
    positions.push_back(PositionOf(element));
  }
  WriteRepeatedPositions(message, positions, field);
}

void ProtoFromYaml::ParseMessage(const YAML::Node& node, Message* message,
                                 const Descriptor* descriptor,
                                 const YamlParser* parser,
                                 YamlValidator* validator) {
  // Holds descriptor indexes, not field numbers. A key that names a field removes its index, and
  // what is left counts as missing.
  std::set<int> unseen;
  for (int i = 0; i < descriptor->field_count(); ++i) unseen.insert(i);
  auto validate_missing = [&] {
    if (validator == nullptr) return;
    for (int index : unseen) {
      const FieldDescriptor* field = descriptor->field(index);
      // Repeated fields are exempt: protobuf cannot tell an empty list from an absent one.
      if (!field->is_repeated()) {
        ValidateMissingField(*validator, field, node, *this);
      }
    }
  };

  // A null node, such as an empty document, sets nothing. The missing-field checks still run, but
  // the message hooks do not.
  if (node.IsNull()) {
    validate_missing();
    return;
  }
  if (!node.IsMap()) {
    AddError(node, "YAML for message needs to be a map");
    return;
  }
  for (const auto& pair : node) {
    if (!pair.first.IsScalar()) {
      // `{[a]: b}: c` or `? [a]`: no field is named by a collection.
      AddError(pair.first, "keys must be plain names");
      continue;
    }
    std::string key = pair.first.as<std::string>();
    // Linter definitions spell their std_in fields "stdin".
    if (key == "stdin") key = "std_in";
    const FieldDescriptor* field = descriptor->FindFieldByName(key);
    if (field == nullptr) {
      AddError(pair.first, fmt::format("'{}' is not a recognized key", key));
      continue;
    }
    // A hook takes the place of ParseField for its field, null values included, so validating such
    // a value is then the hook's task.
    const ParseHook* hook = nullptr;
    if (parser != nullptr) {
      auto it = parser->field_hooks.find(field);
      if (it != parser->field_hooks.end()) hook = &it->second;
    }
    if (hook != nullptr) {
      (*hook)(pair.second, message, field, *this);
    } else {
      ParseField(pair.second, message, field, parser, validator);
    }
    // Done even if the value was null or wrong: ParseField has then dealt with it, and it would
    // otherwise be checked again as missing.
    unseen.erase(field->index());
  }
  if (validator != nullptr) {
    // Runs after the loop so that the hook sees the filled message. Its error is placed at the
    // mapping as a whole.
    auto it = validator->message_hooks.find(descriptor);
    if (it != validator->message_hooks.end()) {
      if (std::optional<std::string> error = it->second(*message)) {
        AddError(node, std::move(*error));
      }
    }
  }
  validate_missing();
}

void ProtoFromYaml::ParseField(const YAML::Node& node, Message* message,
                               const FieldDescriptor* field,
                               const YamlParser* parser,
                               YamlValidator* validator) {
  // Chooses by the node's shape alone; whether the field accepts that shape is checked in the
  // handler. `packages: x` thus goes to ParseScalarField, which says the key must be a sequence.
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      // A null value clears nothing.
      if (validator != nullptr) {
        ValidateMissingField(*validator, field, node, *this);
      }
      return;
    case YAML::NodeType::Scalar:
      ParseScalarField(node, message, field, validator);
      return;
    case YAML::NodeType::Map:
      ParseMapField(node, message, field, parser, validator);
      return;
    case YAML::NodeType::Sequence:
      ParseSequence(node, message, field, parser, validator);
      return;
  }
}

void ProtoFromYaml::ParseEnum(const YAML::Node& node, Message* message,
                              const FieldDescriptor* field) {
  std::string text;
  try {
    // Called from a sequence, the node may be a collection, which has no text and makes the
    // conversion throw.
    text = node.as<std::string>();
  } catch (const YAML::BadConversion&) {
    AddError(node, TypeError(field));
    return;
  }
  const auto* value = FindEnumValue(field->enum_type(), text);
  if (value == nullptr) {
    AddError(node, fmt::format("'{}' is not a valid enum value for key '{}'",
                               text, field->name()));
    return;
  }
  const Reflection* reflection = message->GetReflection();
  // Reflection has separate calls for lists and single values, and using the wrong one is fatal.
  // Both kinds of field arrive here.
  if (field->is_repeated()) {
    reflection->AddEnum(message, field, value);
  } else {
    reflection->SetEnum(message, field, value);
  }
}

void ProtoFromYaml::ParseSequence(const YAML::Node& node, Message* message,
                                  const FieldDescriptor* field,
                                  const YamlParser* parser,
                                  YamlValidator* validator) {
  PRECONDITION(node.Type() == YAML::NodeType::Sequence);
  if (!field->is_repeated()) {
    AddError(node,
             fmt::format("Key '{}' should not be a sequence", field->name()));
    return;
  }
  SetRepeatedFieldPositions(message, node, field);
  const Reflection* reflection = message->GetReflection();
  // Elements are added to whatever the list already holds, so a second document extends it. A bad
  // element is reported and the loop goes on to the next.
  for (const YAML::Node& element : node) {
    switch (field->type()) {
      case FieldDescriptor::TYPE_GROUP:
        AddError(node, fmt::format("Unsupported field type for '{}' in YAML",
                                   field->name()));
        break;
      case FieldDescriptor::TYPE_MESSAGE:
        if (element.IsMap()) {
          // Owned until added: a hook may throw halfway through.
          std::unique_ptr<Message> entry(
              NewMessage(field->message_type(), *message));
          // Hands the parser on, so field hooks also work inside list entries.
          ParseMessage(element, entry.get(), field->message_type(), parser,
                       validator);
          reflection->AddAllocatedMessage(message, field, entry.release());
        } else {
          AddError(element,
                   fmt::format("Key '{}' should have maps as sequence elements",
                               field->name()));
        }
        break;
      case FieldDescriptor::TYPE_ENUM:
        ParseEnum(element, message, field);
        break;
      case FieldDescriptor::TYPE_STRING: {
        std::string text;
        try {
          text = element.as<std::string>();
        } catch (const YAML::BadConversion&) {
          AddError(element, TypeError(field));
          break;
        }
        reflection->AddString(message, field, text);
        if (validator != nullptr) {
          ValidateFieldValue(*validator, field, text, element, *this);
        }
        break;
      }
      default:
        if (!StoreScalar(element, message, field)) {
          AddError(element, TypeError(field));
        }
        break;
    }
  }
}

void ProtoFromYaml::ParseScalarField(const YAML::Node& node, Message* message,
                                     const FieldDescriptor* field,
                                     YamlValidator* validator) {
  // Checked ahead of is_repeated() because map fields count as repeated too, and the user would be
  // told to write a sequence.
  if (field->is_map()) {
    AddError(node, fmt::format("Key '{}' must be a map", field->name()));
    return;
  }
  if (field->is_repeated()) {
    AddError(node, fmt::format("Key '{}' must be a sequence", field->name()));
    return;
  }
  // A null mapping key arrives here too and reads as "null".
  PRECONDITION(node.Type() == YAML::NodeType::Scalar ||
               node.Type() == YAML::NodeType::Null);
  // Before converting, so that a field with a bad value has a position.
  SetFieldPosition(message, node, field);
  const Reflection* reflection = message->GetReflection();
  switch (field->type()) {
    case FieldDescriptor::TYPE_MESSAGE:
      AddError(node,
               fmt::format("Key '{}' is a scalar with value {}, but should be "
                           "a map",
                           field->name(), node.as<std::string>()));
      return;
    case FieldDescriptor::TYPE_GROUP:
      AddError(node, fmt::format("Unsupported field type for '{}' in YAML",
                                 field->name()));
      return;
    case FieldDescriptor::TYPE_ENUM:
      ParseEnum(node, message, field);
      return;
    case FieldDescriptor::TYPE_STRING: {
      std::string text = node.as<std::string>();
      if (validator != nullptr) {
        // Has to come before the move below, which gives `text` away. A failed check does not keep
        // the value out of the message.
        ValidateFieldValue(*validator, field, text, node, *this);
      }
      reflection->SetString(message, field, std::move(text));
      return;
    }
    default:
      if (!StoreScalar(node, message, field)) AddError(node, TypeError(field));
      return;
  }
}

void ProtoFromYaml::ParseMapField(const YAML::Node& node, Message* message,
                                  const FieldDescriptor* field,
                                  const YamlParser* parser,
                                  YamlValidator* validator) {
  PRECONDITION(node.Type() == YAML::NodeType::Map);
  // Map fields pass this test, as protobuf represents their entries as messages.
  if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
    AddError(node, fmt::format("Key '{}' should not be a map", field->name()));
    return;
  }
  SetFieldPosition(message, node, field);
  const Reflection* reflection = message->GetReflection();
  const Descriptor* type = field->message_type();

  if (field->is_map()) {
    // A map field is filled as a list of entry messages with a key and a value field: `{k: 1}`
    // becomes one entry with key `k` and value 1.
    const FieldDescriptor* key_field = type->map_key();
    const FieldDescriptor* value_field = type->map_value();
    for (const auto& pair : node) {
      const YAML::Node& key = pair.first;
      const YAML::Node& value = pair.second;
      if (!key.IsScalar() && !key.IsNull()) {
        // A collection as a map key: a user's mistake, not ours.
        AddError(key, TypeError(key_field));
        continue;
      }
      std::unique_ptr<Message> owned(NewMessage(type, *message));
      Message* entry = owned.get();
      if (validator != nullptr) {
        const std::string key_text = key.as<std::string>();
        // The key text is checked twice: an error from this hook is placed at the key, while
        // ValidateFieldValue below is given the value's node.
        auto it = validator->map_field_hooks.find(key_field);
        if (it != validator->map_field_hooks.end()) {
          if (std::optional<std::string> error = it->second(key_text)) {
            AddError(key, std::move(*error));
          }
        }
        ValidateFieldValue(*validator, field, key_text, value, *this);
      }
      ParseScalarField(key, entry, key_field, validator);
      // A key without a value still adds an entry, with the value left at its default.
      if (!value.IsNull()) {
        // Calls ParseMessage directly, so a scalar given for a message is reported as needing to
        // be a map, and no position is recorded for the value field itself.
        if (value_field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          ParseMessage(
              value, entry->GetReflection()->MutableMessage(entry, value_field),
              value_field->message_type(), parser, validator);
        } else {
          ParseField(value, entry, value_field, parser, validator);
        }
      }
      reflection->AddAllocatedMessage(message, field, owned.release());
    }
    return;
  }
  if (field->is_repeated()) {
    // Given `{a: 1, b: 2}`, the hint says to rewrite "a: 1" as "- a: 1".
    AddError(node,
             fmt::format("'{0}' expects a sequence of values. Rewrite \"{1}\" "
                         "as \"- {1}\"",
                         field->name(), FirstLineAsBlock(node)));
    return;
  }
  // A singular sub-message is replaced, never merged key by key.
  std::unique_ptr<Message> child(NewMessage(type, *message));
  // Starts from an empty child: if the field already holds `a: 1`, parsing `{b: 2}` leaves `b`
  // alone. The unique_ptr frees the child should a hook throw; after release() the parent owns it.
  ParseMessage(node, child.get(), type, parser, validator);
  reflection->SetAllocatedMessage(message, child.release(), field);
}

// The one `name` serves both the positions and the exception. Successive calls on one message lay
// documents over each other: scalars are overwritten, lists extended and singular sub-messages
// replaced.
void MergeFromYamlString(Message& message, std::string_view name,
                         std::string_view yaml,
                         const YamlParseOptions& options) {
  Parse(message, std::string(name), name, yaml, options);
}

void MergeFromYamlFile(Message& message, const std::filesystem::path& base,
                       const std::filesystem::path& file,
                       const YamlParseOptions& options) {
  const auto [full, relative] = ResolvePath(base, file);
  // Parse takes a view of this string, so it has to live until that call returns.
  const std::string opened = full.string();
  std::string text;
  try {
    // A UserException from reading becomes the same exception type as a parse error, placed at 1:1
    // under the relative path, so callers can handle both alike.
    text = ReadRegularFile(full);
  } catch (const UserException& e) {
    throw YamlParseException(
        {YamlError(YamlPosition(relative.string(), 1, 1), e.what())}, opened);
  }
  // Positions show the relative path, the exception the resolved one.
  Parse(message, relative.string(), opened, text, options);
}

}  // namespace torvy::base
