// Configured environment records: one variable each, with a templated value
// and/or a templated list of path-like items. Set-ups of linters, actions,
// tools and runtimes merge record sets by name and resolve them through a
// TemplateResolver into the environment of a child process.
//
// Example:
//   MergedEnvironment merged;
//   MergeEnvironment(merged, runtime_records);
//   BuildProcessEnvironment(merged, "PATH");  // keep the inherited PATH
//   std::vector<EnvsEntry> records;
//   for (auto& [name, record] : merged) records.push_back(record);
//   ResolveEnvironment(resolver, records, child_env,
//   /*keep_references=*/false);
#pragma once

#include <absl/container/flat_hash_map.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/base/process/process_environment.h"
#include "torvy/base/strings/template.h"

namespace torvy::proto::v1 {
class Envs;
class Environment;
enum Cpu : int;
enum OperatingSystem : int;
}  // namespace torvy::proto::v1

namespace torvy::base {

// One configured variable; mirrors torvy.proto.v1.Envs.
struct EnvsEntry {
  std::string name;
  std::string value;              // a template; empty: no value
  std::vector<std::string> list;  // templates; empty: no list
  // Skip the record, instead of failing, when a template has unknown tokens.
  bool optional = false;

  bool operator==(const EnvsEntry&) const = default;
};

// A named set of records; mirrors torvy.proto.v1.Environment.
struct NamedEnvironment {
  std::string name;
  std::vector<EnvsEntry> environment;

  bool operator==(const NamedEnvironment&) const = default;
};

// Records merged by variable name (the key equals the record's name). The
// iteration order is the map's own.
using MergedEnvironment = absl::flat_hash_map<std::string, EnvsEntry>;

EnvsEntry EnvsEntryFromProto(const proto::v1::Envs& envs);

NamedEnvironment EnvsFromProto(const proto::v1::Environment& environment);

// MergeEnvironment()
//
// Adds `records` to `merged` in order. A record for a name already there
// replaces its value when it has one, puts its list items before the earlier
// ones, and makes the entry optional when it is; a merge never clears a value
// or the optional flag.
void MergeEnvironment(MergedEnvironment& merged,
                      std::span<const EnvsEntry> records);

// BuildProcessEnvironment()
//
// Merges an optional record that refers to the inherited variable `name`
// ("${env.NAME}"): as the list item for PATH, as the value otherwise.
void BuildProcessEnvironment(MergedEnvironment& merged, std::string_view name);

// ResolveEnvs()
//
// Returns optional copies of `records` whose value and list, where present,
// are replaced by a reference to the inherited variable of the same name.
std::vector<EnvsEntry> ResolveEnvs(std::span<const EnvsEntry> records);

// TryGetEnvTokenName()
//
// For a text that is exactly one inherited reference, "${env.NAME}", returns
// NAME (possibly empty, possibly with a default as in "FOO:-bar"); otherwise
// nothing.
std::optional<std::string> TryGetEnvTokenName(std::string_view text);

// ResolveEnvironment()
//
// Evaluates `records` in order into `env`: a value sets the variable, list
// items go before what the variable already holds (joined with ':'), and the
// item "${env.PATH}" of a PATH record appends the inherited PATH once. A
// value or item for which a replacer answers kUnavailable is left out. With
// `keep_references`, inherited references are written as "${NAME}" instead
// of being resolved, and a record with a value ignores its list.
// Throws UnknownTokensException for a record that is not optional; an
// optional one is skipped with a trace log. Effects of earlier records, and
// earlier steps of the failing one, stay.
void ResolveEnvironment(const TemplateResolver& resolver,
                        std::span<const EnvsEntry> records,
                        ProcessEnvironment& env, bool keep_references);

// ToString()
//
// The enumerator's name, e.g. "CPU_X86_64"; empty for an unknown value.
std::string_view ToString(proto::v1::Cpu cpu);
std::string_view ToString(proto::v1::OperatingSystem os);

}  // namespace torvy::base
