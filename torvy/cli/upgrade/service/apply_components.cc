/*
 * Carries a requested set of upgrades into the text of a YAML configuration, one small edit after
 * another. The parsed tree serves to find and interpret entries, while replacements are made in
 * the text itself. Each lookup parses the text it is given, so a later edit sees the results of
 * earlier ones. ReplaceIn does the matching for enabled entries and for their packages, and the
 * Apply functions chain such edits and add what they changed to `applied`. That state fills up
 * along the way, so it describes the text only when a text is returned.
 */
#include "torvy/cli/upgrade/service/apply_components.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/base/version/name_at_version.h"
#include "torvy/base/yaml/edit.h"
#include "torvy/cli/config/lint.h"
#include "torvy/cli/config/lint_validator.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/config/runtimes.h"
#include "torvy/cli/config/tools.h"
#include "torvy/cli/upgrade/service/yaml_scalar.h"

namespace torvy::cli {
namespace {

// The scalar that names an enabled entry and the entry's package list: a
// scalar entry, the "name" of a long-form map, or the one key of a
// shorthand map ("eslint@8.0.0: {packages: [...]}").
struct EnabledEntry {
  // Comes from a parse of the very text that RewriteScalar later receives with it.
  // ReplaceEnabledVersion and ReplacePackageVersion parse anew on each call, so no node outlives
  // an edit.
  YAML::Node reference;
  // Null for a scalar entry and undefined for a long-form map without packages; EntriesOf turns
  // both into an empty list.
  YAML::Node packages;
};

std::optional<EnabledEntry> AsEnabledEntry(const YAML::Node& item) {
  if (item.IsScalar()) return EnabledEntry{item, YAML::Node()};
  if (!item.IsMap()) return std::nullopt;
  if (const YAML::Node name = item["name"]; name && name.IsScalar()) {
    return EnabledEntry{name, item["packages"]};
  }
  if (item.size() != 1) return std::nullopt;
  const auto first = item.begin();
  if (!first->first.IsScalar()) return std::nullopt;
  YAML::Node packages;
  if (first->second.IsMap()) packages = first->second["packages"];
  return EnabledEntry{first->first, packages};
}

std::vector<EnabledEntry> EntriesOf(const YAML::Node& sequence) {
  std::vector<EnabledEntry> entries;
  if (!sequence || !sequence.IsSequence()) return entries;
  for (const YAML::Node& item : sequence) {
    if (std::optional<EnabledEntry> entry = AsEnabledEntry(item)) {
      entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

// The result is null or undefined when the root or the section is not a map or has no "enabled"
// key; EntriesOf accepts that. The nodes are const because indexing a const YAML::Node with a
// missing key does not insert it.
YAML::Node EnabledList(const YAML::Node& root, std::string_view section) {
  if (!root.IsMap()) return YAML::Node();
  const YAML::Node node = root[std::string(section)];
  if (!node || !node.IsMap()) return YAML::Node();
  return node["enabled"];
}

// Compares the parsed parts as strings, without any version ordering, so "8.0" does not match
// "8.0.0". Without `version` the name alone decides.
bool Matches(const YAML::Node& reference, std::string_view name,
             std::optional<std::string_view> version) {
  const base::NameAtVersion parsed =
      base::ParseNameAtVersion(reference.Scalar());
  return parsed.name == name && (!version || parsed.version == *version);
}

// Rewrites the first entry of `entries` named `name` at `current`.
std::optional<std::string> ReplaceIn(const std::string& text,
                                     const std::vector<EnabledEntry>& entries,
                                     std::string_view name,
                                     std::string_view current,
                                     std::string_view latest) {
  // Runs before the search, so an unfit version throws even when no entry would match.
  CheckPlainVersion(name, latest);
  for (const EnabledEntry& entry : entries) {
    if (!Matches(entry.reference, name, current)) continue;
    const bool held =
        base::ParseNameAtVersion(entry.reference.Scalar()).exclamation;
    const std::string value =
        fmt::format("{}@{}{}", name, latest, held ? "!" : "");
    // A match that cannot be rewritten does not end the search, since a later entry with the same
    // name and version may be written plainly.
    if (std::optional<std::string> rewritten =
            RewriteScalar(text, entry.reference, value)) {
      return rewritten;
    }
  }
  return std::nullopt;
}

void Require(const std::optional<std::string>& version, std::string_view what,
             std::string_view name) {
  // Only presence is tested here; the form of a latest version is checked in ReplaceIn.
  if (!version) {
    throw std::runtime_error(
        fmt::format("The {} upgrade of {} lacks a version", what, name));
  }
}

// Whether `section`.disabled of `text` lists `name`.
bool IsDisabled(const std::string& text, std::string_view section,
                std::string_view name) {
  // Parses the edited text afresh, so the answer rests on what the YAML now says and not on what
  // the edit reported.
  const YAML::Node root = YAML::Load(text);
  if (!root.IsMap()) return false;
  const YAML::Node node = root[std::string(section)];
  if (!node || !node.IsMap()) return false;
  const YAML::Node disabled = node["disabled"];
  if (!disabled || !disabled.IsSequence()) return false;
  for (const YAML::Node& item : disabled) {
    if (item.IsScalar() && item.Scalar() == name) return true;
  }
  return false;
}

// Takes each of `names` out of `section`.disabled. Nothing when a name
// stays listed there (a flow list is not edited): the configuration would
// then both enable and disable it and no longer load.
std::optional<std::string> Undisable(std::string text, std::string_view section,
                                     const std::vector<std::string>& names) {
  const base::YamlKeyPath path = {std::string(section), "disabled"};
  // Without QuoteMeta a "." in a name would match any character, and the entry of another name
  // could be removed.
  for (const std::string& name : names) {
    // The entry runs to the end of its line, which may hold a comment.
    const std::string pattern =
        fmt::format(R"({}(?:\s+#.*)?\s*)", RE2::QuoteMeta(name));
    // No result is not yet a failure, because the name may never have been listed; the check below
    // decides.
    if (std::optional<std::string> removed =
            base::RemoveFromSequence(text, path, pattern, false)) {
      text = std::move(*removed);
    }
    if (IsDisabled(text, section, name)) {
      spdlog::error("Could not take {} out of {}.disabled", name, section);
      return std::nullopt;
    }
  }
  return text;
}

}  // namespace

std::optional<std::string> ReplaceEnabledVersion(const std::string& text,
                                                 std::string_view section,
                                                 std::string_view name,
                                                 std::string_view current,
                                                 std::string_view latest) {
  const YAML::Node root = YAML::Load(text);
  return ReplaceIn(text, EntriesOf(EnabledList(root, section)), name, current,
                   latest);
}

// An owner entry that matches but lacks the package does not stop the search. This matters when
// `owner_version` is absent and the owner is listed at several versions.
std::optional<std::string> ReplacePackageVersion(
    const std::string& text, std::string_view section, std::string_view owner,
    const std::optional<std::string>& owner_version, std::string_view package,
    std::string_view current, std::string_view latest) {
  const YAML::Node root = YAML::Load(text);
  for (const EnabledEntry& entry : EntriesOf(EnabledList(root, section))) {
    if (!Matches(entry.reference, owner,
                 owner_version ? std::optional<std::string_view>(*owner_version)
                               : std::nullopt)) {
      continue;
    }
    if (std::optional<std::string> rewritten = ReplaceIn(
            text, EntriesOf(entry.packages), package, current, latest)) {
      return rewritten;
    }
  }
  return std::nullopt;
}

// Works on a model of the configuration after the upgrade: the requested entries go into a copy of
// `config`, the copy is validated, and the runtimes it needs are added to `text`. The linters and
// tools themselves are not written here.
std::optional<std::string> ApplyRuntimeEnables(
    const std::string& text, const UpgradeState& requested,
    UpgradeState& applied, const config::proto::v1::TorvyConfig* config,
    const std::filesystem::path& repo_root) {
  std::vector<std::string> linters;
  for (const auto& [name, entry] : requested.check_enables) {
    // An entry without a latest version stays out of the model and so brings in no runtime.
    if (entry.linter.latest) {
      linters.push_back(fmt::format("{}@{}", name, *entry.linter.latest));
    }
  }
  std::vector<std::string> tools;
  for (const auto& [name, entry] : requested.tool_enables) {
    if (entry.tool.latest) {
      tools.push_back(fmt::format("{}@{}", name, *entry.tool.latest));
    }
  }

  std::vector<std::string> runtimes;
  if (config == nullptr) {
    // No runtimes are collected on this path, so the text comes back unchanged and the recorded
    // error is the only sign. try_emplace keeps a "linters" error that is already there.
    applied.check_errors.try_emplace(
        "linters", UpgradeState::UpgradeErrorEntry{
                       .error_message = std::string(kUnableToParseConfig)});
  } else {
    config::proto::v1::TorvyConfig copy = *config;
    auto& lint = *copy.mutable_lint();
    // A name being enabled now may still be disabled in `config`, so the copy drops the disabled
    // settings of lint, its definitions and the tools before entries are added. The caller's
    // `config` is untouched.
    lint.clear_disabled();
    for (auto& definition : *lint.mutable_definitions()) {
      definition.clear_disabled();
    }
    for (const std::string& linter : linters)
      lint.add_enabled()->set_name(linter);
    auto& tool_config = *copy.mutable_tools();
    tool_config.clear_disabled();
    for (const std::string& tool : tools) {
      tool_config.add_enabled()->set_name(tool);
    }
    // These checks may throw. They come before anything is written to `applied.enabled_runtimes`
    // or to the text, so a combination they reject leaves no trace.
    config::Lint::CheckEnabledAndDisabled(copy);
    config::Tools::PostMerge(copy);
    config::LintValidator(
        base::AbsolutePath(std::filesystem::absolute(repo_root)), copy)
        .Validate();
    config::Runtimes::Validate(copy);
    for (const auto& [name, version] :
         config::Runtimes::GetImplicitlyEnabledRuntimes(copy)) {
      runtimes.push_back(base::JoinNameAtVersion(name, version));
      applied.enabled_runtimes.try_emplace(
          name, UpgradeState::UpgradeEntry{.latest = version});
    }
  }
  if (runtimes.empty()) return text;
  return base::EditYamlSequence(text, {"runtimes", "enabled"}, runtimes);
}

std::optional<std::string> ApplyLinterUpgrades(std::string text,
                                               const UpgradeState& requested,
                                               UpgradeState& applied) {
  for (const auto& [name, entry] : requested.check_upgrades) {
    // A linter without a current version is allowed: its own entry stays, and its packages are
    // looked up under any version of it.
    if (entry.linter.current) Require(entry.linter.latest, "linter", name);
    // Runs over all packages before this linter's first edit, and makes the dereferences of both
    // versions below valid.
    for (const auto& [package, versions] : entry.packages) {
      Require(versions.current, "package", package);
      Require(versions.latest, "package", package);
    }
    UpgradeState::LinterUpgradeEntry done;
    // Packages first: their entry is found by the linter's current version.
    for (const auto& [package, versions] : entry.packages) {
      if (std::optional<std::string> moved = ReplacePackageVersion(
              text, "lint", name, entry.linter.current, package,
              *versions.current, *versions.latest)) {
        text = std::move(*moved);
        done.packages.try_emplace(package, versions);
      }
    }
    if (entry.linter.current) {
      if (std::optional<std::string> moved =
              ReplaceEnabledVersion(text, "lint", name, *entry.linter.current,
                                    *entry.linter.latest)) {
        text = std::move(*moved);
        done.linter.current = entry.linter.current;
        done.linter.latest = entry.linter.latest;
      }
    }
    // An upgrade that matched nothing leaves no record and raises no error.
    if (done.linter.current || !done.packages.empty()) {
      applied.check_upgrades.try_emplace(name, std::move(done));
    }
  }

  std::vector<std::string> enables;
  std::vector<std::string> names;
  for (const auto& [name, entry] : requested.check_enables) {
    enables.push_back(entry.linter.latest
                          ? fmt::format("{}@{}", name, *entry.linter.latest)
                          : name);
    names.push_back(name);
    applied.check_enables.try_emplace(name, entry);
  }
  // New entries go in after the upgrades, so a version just added cannot be taken for the current
  // version of an upgrade.
  if (!enables.empty()) {
    std::optional<std::string> added =
        base::EditYamlSequence(std::move(text), {"lint", "enabled"}, enables);
    if (!added) return std::nullopt;
    text = std::move(*added);
  }
  // Covers the linters enabled by bare name too. A single name stuck in `disabled` discards the
  // whole text.
  return Undisable(std::move(text), "lint", names);
}

std::optional<std::string> ApplyToolUpgrades(std::string text,
                                             const UpgradeState& requested,
                                             UpgradeState& applied) {
  for (const auto& [name, entry] : requested.tool_upgrades) {
    UpgradeState::ToolUpgradeEntry done;
    bool found = false;
    // With both versions known, packages are sought under exactly the current one, and the tool
    // moves last so that its entry can still be found. Otherwise the tool's entry stays and its
    // packages are sought under any version.
    if (entry.tool.current && entry.tool.latest) {
      for (const auto& [package, versions] : entry.packages) {
        if (!versions.current || !versions.latest) continue;
        if (std::optional<std::string> moved = ReplacePackageVersion(
                text, "tools", name, entry.tool.current, package,
                *versions.current, *versions.latest)) {
          text = std::move(*moved);
          done.packages.try_emplace(package, versions);
          found = true;
        }
      }
      if (std::optional<std::string> moved = ReplaceEnabledVersion(
              text, "tools", name, *entry.tool.current, *entry.tool.latest)) {
        text = std::move(*moved);
        done.tool.current = entry.tool.current;
        done.tool.latest = entry.tool.latest;
        found = true;
      }
    } else {
      for (const auto& [package, versions] : entry.packages) {
        if (!versions.current || !versions.latest) continue;
        if (std::optional<std::string> moved = ReplacePackageVersion(
                text, "tools", name, std::nullopt, package, *versions.current,
                *versions.latest)) {
          text = std::move(*moved);
          done.packages.try_emplace(package, versions);
          found = true;
        }
      }
    }
    if (found) applied.tool_upgrades.try_emplace(name, std::move(done));
  }

  std::vector<std::string> enables;
  std::vector<std::string> names;
  for (const auto& [name, entry] : requested.tool_enables) {
    spdlog::info("Enabling tool: {}", name);
    // Comes before the version test, so a tool without a latest version still leaves `disabled`,
    // though it is neither listed nor put in `applied`.
    names.push_back(name);
    if (!entry.tool.latest) continue;
    enables.push_back(fmt::format("{}@{}", name, *entry.tool.latest));
    applied.tool_enables.try_emplace(name, entry);
  }
  if (!enables.empty()) {
    std::optional<std::string> added =
        base::EditYamlSequence(std::move(text), {"tools", "enabled"}, enables);
    if (!added) return std::nullopt;
    text = std::move(*added);
  }
  return Undisable(std::move(text), "tools", names);
}

// Has no failing result: an upgrade without a matching entry leaves the text as it was and is not
// recorded.
std::string ApplyRuntimeUpgrades(std::string text,
                                 const UpgradeState& requested,
                                 UpgradeState& applied) {
  for (const auto& [name, entry] : requested.runtime_upgrades) {
    if (!entry.current || !entry.latest) continue;
    if (std::optional<std::string> moved = ReplaceEnabledVersion(
            text, "runtimes", name, *entry.current, *entry.latest)) {
      text = std::move(*moved);
      applied.runtime_upgrades.try_emplace(
          name, UpgradeState::UpgradeEntry{.latest = entry.latest,
                                           .current = entry.current});
    }
  }
  return text;
}

}  // namespace torvy::cli
