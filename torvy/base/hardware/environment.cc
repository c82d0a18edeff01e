/*
 * Merges configured variable records by name and evaluates their templates into a child process's
 * environment. Records come from protobuf messages through EnvsFromProto, are combined by
 * MergeEnvironment, and are then applied one after another by ResolveEnvironment, so a later
 * record sees what an earlier one wrote. ResolveRecord does the work for one record and reports
 * unknown tokens by exception; its caller decides whether that is fatal. The file-local helpers
 * treat an empty variable as an absent one, which keeps stray colons out of joined lists.
 */
#include "torvy/base/hardware/environment.h"

#include <spdlog/spdlog.h>

#include <array>
#include <set>

#include "torvy/base/strings/strings.h"
#include "torvy/proto/v1/machine.pb.h"

namespace torvy::base {
namespace {

constexpr std::string_view kEnvTokenPrefix = "${env.";

std::string InheritedReference(std::string_view name) {
  std::string reference(kEnvTokenPrefix);
  reference.append(name);
  reference.push_back('}');
  return reference;
}

// A variable that is unset or empty counts as absent.
std::optional<std::string> Lookup(const ProcessEnvironment& env,
                                  const std::string& name) {
  const std::optional<std::string_view> value = env.Get(name);
  if (!value || value->empty()) return std::nullopt;
  return std::string(*value);
}

void Set(ProcessEnvironment& env, const std::string& name,
         const std::string& value) {
  env.Set(name, value);
}

// Adds the separator only when there is an old value: "/a" and "/usr/bin" give "/a:/usr/bin",
// while an empty variable gives just "/usr/bin".
void Append(ProcessEnvironment& env, const std::string& name,
            const std::string& text) {
  const std::optional<std::string> old = Lookup(env, name);
  Set(env, name, old ? *old + ":" + text : text);
}

std::vector<std::string> Split(const ProcessEnvironment& env,
                               const std::string& name) {
  const std::optional<std::string> value = Lookup(env, name);
  // Returns no items rather than one empty item; otherwise a list put before an unset variable
  // would end in a colon.
  if (!value) return {};
  // Empty items stay: "a::b" has three.
  const std::vector<std::string_view> items = base::Split(*value, ':');
  return {items.begin(), items.end()};
}

std::optional<std::string> Resolve(const TemplateResolver& resolver,
                                   std::string_view text) {
  // The resolver reports the tokens it used through this set, which is not needed here.
  std::set<std::string> used_tokens;
  return resolver.Resolve(text, used_tokens, /*allow_unknown=*/false);
}

// The record's effect on `env`; may throw UnknownTokensException part way.
void ResolveRecord(const TemplateResolver& resolver, const EnvsEntry& record,
                   ProcessEnvironment& env, bool keep_references) {
  if (!record.value.empty()) {
    if (keep_references) {
      if (const auto found = TryGetEnvTokenName(record.value)) {
        // A variable that refers to itself is already what it should be.
        if (*found != record.name) Set(env, record.name, "${" + *found + "}");
      } else if (auto text = Resolve(resolver, record.value)) {
        Set(env, record.name, *text);
      }
      return;
    }
    // Without `keep_references` the code goes on to the list after this. The value is then already
    // in `env` and is read back by Split below, so value "v" with list {"w"} ends as "w:v".
    if (auto text = Resolve(resolver, record.value)) {
      Set(env, record.name, *text);
    }
  }
  if (record.list.empty()) return;

  std::vector<std::string> collected;
  bool inherited_path_seen = false;
  for (const std::string& item : record.list) {
    // The comparison is on the exact text. An item such as "${env.PATH:-x}" is not the inherited
    // PATH in this sense: it is collected in front like other items and may repeat.
    const bool inherited_path = record.name == "PATH" && item == "${env.PATH}";
    if (inherited_path) {
      // The inherited PATH goes in once, however often it is listed.
      if (inherited_path_seen) continue;
      inherited_path_seen = true;
    }
    std::optional<std::string> text;
    if (keep_references) {
      if (const auto found = TryGetEnvTokenName(item)) {
        text = "${" + *found + "}";
      }
    }
    if (!text) text = Resolve(resolver, item);
    if (!text) continue;
    if (inherited_path) {
      // Written at once, before Split reads the variable, so the inherited PATH lands behind the
      // current one. With PATH=/a, items "/t/bin" and "${env.PATH}" and an inherited /usr/bin,
      // this step gives "/a:/usr/bin" and the final join "/t/bin:/a:/usr/bin".
      Append(env, "PATH", *text);
    } else {
      collected.push_back(std::move(*text));
    }
  }
  if (collected.empty()) return;
  for (std::string& old : Split(env, record.name)) {
    collected.push_back(std::move(old));
  }
  std::string joined;
  for (const std::string& item : collected) {
    // Compares addresses, not texts, so that an item equal to the first one still gets its colon.
    if (&item != &collected.front()) joined.push_back(':');
    joined += item;
  }
  Set(env, record.name, joined);
}

}  // namespace

EnvsEntry EnvsEntryFromProto(const proto::v1::Envs& envs) {
  return EnvsEntry{
      .name = envs.name(),
      .value = envs.value(),
      .list = {envs.list().begin(), envs.list().end()},
      .optional = envs.optional(),
  };
}

NamedEnvironment EnvsFromProto(const proto::v1::Environment& environment) {
  NamedEnvironment named;
  named.name = environment.name();
  named.environment.reserve(environment.environment_size());
  for (const proto::v1::Envs& envs : environment.environment()) {
    named.environment.push_back(EnvsEntryFromProto(envs));
  }
  return named;
}

void MergeEnvironment(MergedEnvironment& merged,
                      std::span<const EnvsEntry> records) {
  for (const EnvsEntry& record : records) {
    // The first record for a name is copied whole. try_emplace leaves an existing entry untouched,
    // and the code below then folds the new record into it.
    auto [it, inserted] = merged.try_emplace(record.name, record);
    if (inserted) continue;
    EnvsEntry& entry = it->second;
    if (!record.value.empty()) entry.value = record.value;
    if (!record.list.empty()) {
      entry.list.insert(entry.list.begin(), record.list.begin(),
                        record.list.end());
    }
    if (record.optional) entry.optional = true;
  }
}

// The optional flag belongs to the whole entry, so this also makes configured items of the same
// name skippable. For names other than PATH the reference replaces a value configured earlier.
void BuildProcessEnvironment(MergedEnvironment& merged, std::string_view name) {
  EnvsEntry record;
  record.name = std::string(name);
  record.optional = true;
  if (name == "PATH") {
    record.list.push_back(InheritedReference(name));
  } else {
    record.value = InheritedReference(name);
  }
  MergeEnvironment(merged, std::span<const EnvsEntry>(&record, 1));
}

std::vector<EnvsEntry> ResolveEnvs(std::span<const EnvsEntry> records) {
  std::vector<EnvsEntry> resolved;
  resolved.reserve(records.size());
  for (const EnvsEntry& record : records) {
    EnvsEntry& copy = resolved.emplace_back(record);
    copy.optional = true;
    if (!copy.value.empty()) copy.value = InheritedReference(copy.name);
    // The list shrinks to one reference however many items it had, since the inherited variable is
    // taken to hold them all.
    if (!copy.list.empty()) copy.list = {InheritedReference(copy.name)};
  }
  return resolved;
}

std::optional<std::string> TryGetEnvTokenName(std::string_view text) {
  // The prefix ends in '.', so a text that passes both tests has at least seven characters, as in
  // "${env.}", and the two removals below cannot overlap.
  if (!text.starts_with(kEnvTokenPrefix) || !text.ends_with('}')) {
    return std::nullopt;
  }
  text.remove_prefix(kEnvTokenPrefix.size());
  text.remove_suffix(1);
  // "${env.A}:${env.B}" holds two tokens, not one reference named
  // "A}:${env.B".
  if (text.find('}') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

void ResolveEnvironment(const TemplateResolver& resolver,
                        std::span<const EnvsEntry> records,
                        ProcessEnvironment& env, bool keep_references) {
  for (const EnvsEntry& record : records) {
    try {
      ResolveRecord(resolver, record, env, keep_references);
    } catch (const UnknownTokensException& e) {
      // Only unknown tokens can be forgiven. Other exceptions, such as the one for an unmatched
      // brace, are not caught here and leave even for an optional record.
      if (!record.optional) throw;
      spdlog::default_logger_raw()->log(
          spdlog::source_loc{__FILE__, __LINE__, "ResolveEnvironment"},
          spdlog::level::trace,
          "Optional environment variable '{}' could not be resolved: {}",
          record.name, e.what());
    }
  }
}

std::string_view ToString(proto::v1::Cpu cpu) {
  static constexpr std::array<std::string_view, 3> kNames = {
      "CPU_UNSPECIFIED", "CPU_X86_64", "CPU_ARM_64"};
  // A protobuf enum variable can hold a number without an enumerator, so both ends are checked
  // before indexing. The table must stay in the order of the enumerators' numbers.
  const auto index = static_cast<int>(cpu);
  return index >= 0 && index < static_cast<int>(kNames.size())
             ? kNames[index]
             : std::string_view();
}

std::string_view ToString(proto::v1::OperatingSystem os) {
  static constexpr std::array<std::string_view, 4> kNames = {
      "OPERATING_SYSTEM_UNSPECIFIED", "OPERATING_SYSTEM_LINUX",
      "OPERATING_SYSTEM_MACOS", "OPERATING_SYSTEM_WINDOWS"};
  const auto index = static_cast<int>(os);
  return index >= 0 && index < static_cast<int>(kNames.size())
             ? kNames[index]
             : std::string_view();
}

}  // namespace torvy::base
