/*
 * Hooks the `runtimes` section into YAML reading and, after a document is read, settles which
 * runtime definitions are enabled and at which version. The hooks see one node or one message at a
 * time, so they can judge the form of an entry but not what the rest of the config needs. Validate
 * does that with the whole config at hand, writing its results back into the definitions.
 * GetImplicitlyEnabledRuntimes reads those results, so it reports runtimes that other sections
 * pull in only when called after Validate.
 */
#include "torvy/cli/config/runtimes.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <yaml-cpp/yaml.h>

#include <set>
#include <stdexcept>
#include <vector>

#include "torvy/base/protobuf/conversion.h"
#include "torvy/base/protobuf/enabled_list.h"
#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/base/protobuf/yaml_position.h"
#include "torvy/base/version/name_at_version.h"
#include "torvy/base/version/range.h"
#include "torvy/base/version/version.h"
#include "torvy/cli/config/names.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"

namespace torvy::cli::config {
namespace {

namespace runtimes_pb = torvy::cli::runtimes::proto::v1;

// Version::Parse reports bad text by throwing; turning that into false lets each caller word its
// own error. A partial version is bad text here: "18.0.0" gives true, "18" gives false.
bool IsValidSemver(const std::string& text) {
  try {
    base::Version::Parse(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Throws for an unknown name instead of returning a marker value, so Validate can use the result
// directly as a map key.
int RuntimeTypeOf(const std::string& name) {
  const auto* value =
      base::FindEnumValue(runtimes_pb::RuntimeType_descriptor(), name);
  if (value == nullptr) {
    throw std::runtime_error(
        fmt::format("'{}' is not a valid enum value for this type", name));
  }
  return value->number();
}

// The shims hook keeps the addresses of both arguments, so parser and validator must stay alive
// and in place for as long as the parser is in use.
void AddHandlers(base::YamlParser& parser, base::YamlValidator& validator) {
  parser.AddFieldHandler(runtimes_pb::RuntimesConfig::descriptor(),
                         runtimes_pb::RuntimesConfig::kEnabledFieldNumber,
                         base::EnabledListHook(&validator));
  parser.AddFieldHandler(
      runtimes_pb::RuntimeDefinition::descriptor(),
      runtimes_pb::RuntimeDefinition::kShimsFieldNumber,
      [parser = &parser, validator = &validator](
          const YAML::Node& node, google::protobuf::Message* message,
          const google::protobuf::FieldDescriptor* field,
          base::ProtoFromYaml& state) {
        Runtimes::ParseShims(node, message, field, state, parser, validator);
      });
}

}  // namespace

// Works through descriptors and reflection, so it serves whichever message owns the list. The
// precondition is that `field` is a repeated message field whose type has fields called "name" and
// "target".
void Runtimes::ParseShims(const YAML::Node& node,
                          google::protobuf::Message* message,
                          const google::protobuf::FieldDescriptor* field,
                          base::ProtoFromYaml& state,
                          const base::YamlParser* parser,
                          base::YamlValidator* validator) {
  const google::protobuf::Descriptor* shim_type = field->message_type();
  if (shim_type->field_count() == 0) {
    state.AddError(node, "Incoming 'shims' object does not contain any fields");
    return;
  }
  const auto* name = shim_type->FindFieldByName("name");
  const auto* target = shim_type->FindFieldByName("target");
  const auto* reflection = message->GetReflection();
  if (!node.IsSequence()) {
    state.AddError(node,
                   "The values in the shims list can only be either a Map or "
                   "String");
    return;
  }
  for (const auto& element : node) {
    if (!element.IsDefined()) throw YAML::InvalidNode("shims");
    if (element.IsScalar()) {
      auto* shim = reflection->AddMessage(message, field);
      state.ParseField(element, shim, name, parser, validator);
      state.ParseField(element, shim, target, parser, validator);
    } else if (element.IsMap()) {
      auto* shim = reflection->AddMessage(message, field);
      state.ParseMessage(element, shim, shim_type, parser, validator);
    } else {
      state.AddError(element,
                     "The values in the shims list can only be either a Map "
                     "or String");
      // Stops at the first bad element: shims before it stay in the message, and elements after it
      // are neither read nor reported.
      break;
    }
  }
  // Each accepted element adds exactly one message, which keeps list index and shim index in step.
  // Validate relies on these positions to point a shim's error at its own place in the YAML.
  state.SetRepeatedFieldPositions(message, node, field);
}

// Returns nullopt for a good entry and the error text for a bad one, but a range that
// ParseVersionRange cannot read, such as "^18.0.0", leaves as an exception. The first failing
// check decides the message, so "foo@<1.0.0" is reported for its operator, not its name.
std::optional<std::string> Runtimes::ValidateEnabledName(
    const std::string& value) {
  auto parsed = base::ParseNameAtVersion(value);
  if (parsed.version.empty()) {
    return fmt::format(
        "'{0}' missing required version information. (e.g. {0}@1.0)",
        parsed.name);
  }
  auto range = base::ParseVersionRange(parsed.version);
  if (range.op == base::RangeOperator::kLess ||
      range.op == base::RangeOperator::kLessOrEqual) {
    return "Operator must be '=', '>' or '>='";
  }
  // Only real ranges must be semver. An exact version skips the check, which is what lets
  // "node@SYSTEM" through for Validate to translate later, while ">=18" fails because "18" is
  // incomplete.
  if (range.op != base::RangeOperator::kEqual &&
      !IsValidSemver(range.version)) {
    return fmt::format("Range version '{}' must be a valid semver",
                       range.version);
  }
  if (!IsRuntimeTypeName(parsed.name)) {
    return fmt::format("'{0}' is not a supported runtime", parsed.name);
  }
  // The version names the runtime's install directory.
  return CheckSafeName("version", range.version);
}

void Runtimes::AddDefaultHandler(base::YamlParser& parser,
                                 base::YamlValidator& validator) {
  AddHandlers(parser, validator);
  validator.AddMessageHandler(
      runtimes_pb::RuntimeDefinition::descriptor(),
      [](const google::protobuf::Message& message)
          -> std::optional<std::string> {
        const auto& definition =
            static_cast<const runtimes_pb::RuntimeDefinition&>(message);
        // Only the explicit policy excuses a missing known-good version. `version: SYSTEM` does
        // not, since it becomes that policy only in Validate, after this check has run.
        if (!definition.known_good_version().empty() ||
            definition.system_version() ==
                runtimes_pb::SYSTEM_VERSION_REQUIRED) {
          return std::nullopt;
        }
        return "'known_good_version' must be set";
      });
  validator.AddFieldHandler(runtimes_pb::Enabled::descriptor(),
                            runtimes_pb::Enabled::kNameFieldNumber,
                            ValidateEnabledName);
}

// A definition without known_good_version is accepted here. If no request or version of its own
// supplies one, its version is still empty after Validate.
void Runtimes::AddOverrideHandler(base::YamlParser& parser,
                                  base::YamlValidator& validator) {
  AddHandlers(parser, validator);
  validator.AddFieldHandler(runtimes_pb::Enabled::descriptor(),
                            runtimes_pb::Enabled::kNameFieldNumber,
                            ValidateEnabledName);
}

// Works in two passes: first it collects one request per runtime type, then it applies the
// requests to the definitions. If it throws, the definitions handled up to then have already been
// changed.
void Runtimes::Validate(proto::v1::TorvyConfig& config) {
  runtimes_pb::RuntimesConfig& runtimes = *config.mutable_runtimes();
  std::map<int, std::string> requests;
  for (const auto& entry : runtimes.enabled()) {
    auto parsed = base::ParseNameAtVersion(entry.name());
    requests[RuntimeTypeOf(parsed.name)] = parsed.version;
  }
  // Has to run before the needs are gathered. It drops both the listing and its version, so
  // git_bash is enabled only if a definition below asks for it, and then not at the listed
  // version.
  requests.erase(runtimes_pb::RUNTIME_TYPE_GIT_BASH);
  auto need = [&](int type) {
    // An empty string means "needed, at no particular version". try_emplace keeps a version from
    // the enabled list, and type 0 counts as no runtime.
    if (type != 0) requests.try_emplace(type, "");
  };
  for (const auto& definition : config.lint().definitions()) {
    if (!definition.enabled()) continue;
    need(definition.runtime());
    for (const auto& command : definition.commands()) {
      need(command.parser().runtime());
    }
  }
  for (const auto& action : config.actions().definitions()) {
    if (action.enabled()) need(action.runtime());
  }
  for (const auto& tool : config.tools().definitions()) {
    if (tool.enabled()) need(tool.runtime());
  }
  // A definition with `enabled: true` requests itself at its own version, unless its type has been
  // requested already.
  for (const auto& definition : runtimes.definitions()) {
    if (definition.enabled()) {
      requests.try_emplace(definition.type(), definition.version());
    }
  }

  // Visits disabled definitions too, since their versions are also filled in and their shims
  // checked.
  for (int i = 0; i < runtimes.definitions_size(); ++i) {
    auto& definition = *runtimes.mutable_definitions(i);
    auto position = base::GetRepeatedFieldPosition(
        runtimes, runtimes_pb::RuntimesConfig::kDefinitionsFieldNumber, i);
    if (auto request = requests.find(definition.type());
        request != requests.end()) {
      const std::string& requested = request->second;
      definition.set_enabled(true);
      // Read before the policy is changed below; a policy set in the YAML is thereby kept against
      // the defaults a request brings.
      bool unspecified = definition.system_version() ==
                         runtimes_pb::SYSTEM_VERSION_UNSPECIFIED;
      if (requested.empty()) {
        if (unspecified) {
          definition.set_system_version(runtimes_pb::SYSTEM_VERSION_IGNORED);
        }
      } else {
        auto range = base::ParseVersionRange(requested);
        bool exact = range.op == base::RangeOperator::kEqual;
        // Entries read from YAML had their range checked by the hook, but a definition's own
        // version arrives here unchecked: '>=3' fails on "3".
        if (!exact && !IsValidSemver(range.version)) {
          throw base::YamlParseException(
              {base::YamlError(position,
                               fmt::format("Range version '{}' is not a valid "
                                           "semver",
                                           range.version))},
              kTorvyYaml);
        }
        // Without an explicit policy, "18.12.1" gives IGNORED and ">=18.0.0" gives ALLOWED.
        if (unspecified) {
          definition.set_system_version(
              exact ? runtimes_pb::SYSTEM_VERSION_IGNORED
                    : runtimes_pb::SYSTEM_VERSION_ALLOWED);
        }
        definition.set_version(requested);
      }
    }
    // Must follow the request step, because a request such as "node@SYSTEM" has just stored that
    // word as the version. The policy is overwritten even if one was set.
    if (definition.version() == "SYSTEM") {
      definition.set_version(">=0.0.0");
      definition.set_system_version(runtimes_pb::SYSTEM_VERSION_REQUIRED);
    } else if (definition.version().empty()) {
      definition.set_version(definition.known_good_version());
    }
    // Collected per definition, so all shim errors of one definition are thrown together, while
    // later definitions are not reached.
    std::vector<base::YamlError> errors;
    for (int k = 0; k < definition.shims_size(); ++k) {
      const auto& shim = definition.shims(k);
      auto shim_position = base::GetRepeatedFieldPosition(
          definition, runtimes_pb::RuntimeDefinition::kShimsFieldNumber, k);
      if (shim.target().empty()) {
        errors.emplace_back(
            shim_position,
            fmt::format("shim {} has no target defined", shim.name()));
      }
      if (shim.name() == "torvy") {
        errors.emplace_back(
            shim_position,
            fmt::format("shim {} cannot be named torvy", shim.name()));
      }
      // Shims are files in a shared directory.
      if (auto error = CheckSafeName("shim name", shim.name())) {
        errors.emplace_back(shim_position, *error);
      }
    }
    if (!errors.empty()) {
      throw base::YamlParseException(std::move(errors), kTorvyYaml);
    }
  }
}

std::map<std::string, std::string> Runtimes::GetImplicitlyEnabledRuntimes(
    const proto::v1::TorvyConfig& config) {
  std::set<std::string> listed;
  for (const auto& entry : config.runtimes().enabled()) {
    listed.insert(base::ParseNameAtVersion(entry.name()).name);
  }
  std::map<std::string, std::string> implicit;
  for (const auto& definition : config.runtimes().definitions()) {
    // Git bash is left out even when enabled. A definition enabled by its own `enabled: true` does
    // count, as long as the list does not name it.
    if (!definition.enabled() ||
        definition.type() == runtimes_pb::RUNTIME_TYPE_GIT_BASH) {
      continue;
    }
    std::string name = RuntimeTypeName(definition.type());
    if (!listed.contains(name))
      implicit.try_emplace(name, definition.version());
  }
  return implicit;
}

}  // namespace torvy::cli::config
