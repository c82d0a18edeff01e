/*
 * Changes plugin refs in a YAML config by editing its text, so formatting around a changed ref
 * survives. Both public functions hand base::ReplaceInSequence a predicate that picks an entry and
 * a callback that rewrites its lines. The two share an AcceptedRef: the predicate fills it through
 * Accept, and RewriteRef reads it to locate the ref, so the predicate has to run first.
 */
#include "torvy/cli/upgrade/service/apply_plugins.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "torvy/base/version/version.h"
#include "torvy/base/yaml/edit.h"
#include "torvy/cli/plugins/plugin_ref.h"
#include "torvy/cli/upgrade/service/yaml_scalar.h"

namespace torvy::cli {
namespace {

const base::YamlKeyPath kSourcesPath = {"plugins", "sources"};

// A ref is written as the whole value of "ref", so it must start the way a
// plain scalar may.
void CheckPlainRef(std::string_view id, std::string_view ref) {
  // The first character class keeps out YAML indicators such as '*', '{' and quotes; the full
  // match also refuses spaces, colons and line breaks. "release/1.x" passes, while an empty ref
  // fails.
  static const RE2 kRef(R"([A-Za-z0-9][A-Za-z0-9._+/-]*)");
  if (!RE2::FullMatch(ref, kRef)) {
    throw std::runtime_error(fmt::format(
        "Refusing to write ref '{}' of plugin {}: not a plain ref", ref, id));
  }
}

// Where the accepted entry and its ref value start.
struct AcceptedRef {
  int entry_line = 0;
  int ref_line = 0;
  int ref_column = 0;
  std::string ref;
};

std::string ScalarOf(const YAML::Node& map, const char* key) {
  const YAML::Node node = map[key];
  return node && node.IsScalar() ? node.Scalar() : std::string();
}

// Tells a missing or nested value from an empty one, which ScalarOf cannot. The predicates check
// it before Accept, which reads the ref node without testing it.
bool HasScalar(const YAML::Node& map, const char* key) {
  const YAML::Node node = map[key];
  return node && node.IsScalar();
}

// The predicate's side: remembers where the accepted entry's ref is.
bool Accept(const YAML::Node& entry, AcceptedRef& accepted) {
  const YAML::Node ref = entry["ref"];
  accepted = {.entry_line = entry.Mark().line,
              .ref_line = ref.Mark().line,
              .ref_column = ref.Mark().column,
              .ref = ref.Scalar()};
  // Constant, so that the call can close an && chain and store the position once the other
  // conditions hold.
  return true;
}

// The entry's lines with its ref value set to `latest`, and every comment
// line among them that mentions "ref" with the old ref replaced. The last
// line handed over ends the entry and may begin the next one: it is left
// alone unless it holds the ref.
std::vector<std::string> RewriteRef(std::vector<std::string> lines,
                                    const AcceptedRef& accepted,
                                    std::string_view latest) {
  const int ref_index = accepted.ref_line - accepted.entry_line;
  if (ref_index < 0 || ref_index >= static_cast<int>(lines.size())) {
    throw std::runtime_error("The plugin source's ref is not where it was");
  }
  std::optional<std::string> line = RewriteScalarAt(
      lines[ref_index], static_cast<size_t>(accepted.ref_column), accepted.ref,
      latest);
  if (!line) {
    throw std::runtime_error(fmt::format(
        "The plugin source's ref '{}' is not written plainly", accepted.ref));
  }
  lines[ref_index] = std::move(*line);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::string& text = lines[i];
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos || text[first] != '#' ||
        text.find("ref") == std::string::npos) {
      continue;
    }
    // The search resumes behind the inserted text because the new ref may contain the old one:
    // going from v1 to v1.1, searching again from the same place would match forever.
    for (size_t at = text.find(accepted.ref); at != std::string::npos;
         at = text.find(accepted.ref, at + latest.size())) {
      text.replace(at, accepted.ref.size(), latest);
    }
  }
  return lines;
}

}  // namespace

std::string ApplyPluginUpgrades(
    std::string text,
    const UpgradeState::Map<UpgradeState::UpgradeEntry>& requested,
    UpgradeState::Map<UpgradeState::UpgradeEntry>& applied) {
  // Later upgrades search the text left by earlier ones, so the position is collected afresh for
  // each.
  for (const auto& [id, upgrade] : requested) {
    AcceptedRef accepted;
    const auto predicate = [&](const YAML::Node& entry) {
      if (!entry.IsMap() || ScalarOf(entry, "id") != id ||
          !HasScalar(entry, "ref")) {
        return false;
      }
      if (!upgrade.current) {
        throw std::runtime_error(
            fmt::format("The upgrade of plugin {} has no current ref", id));
      }
      return ScalarOf(entry, "ref") == *upgrade.current &&
             Accept(entry, accepted);
    };
    const auto replace = [&](std::vector<std::string> lines) {
      if (!upgrade.latest) {
        throw std::runtime_error(
            fmt::format("The upgrade of plugin {} has no latest ref", id));
      }
      CheckPlainRef(id, *upgrade.latest);
      return RewriteRef(std::move(lines), accepted, *upgrade.latest);
    };
    if (std::optional<std::string> moved =
            base::ReplaceInSequence(text, kSourcesPath, predicate, replace)) {
      text = std::move(*moved);
      applied.try_emplace(id, upgrade);
      continue;
    }
    // With no entry accepted, the callbacks may not have checked the refs, and the log line
    // dereferences both.
    if (!upgrade.current || !upgrade.latest) {
      throw std::runtime_error(
          fmt::format("The upgrade of plugin {} lacks a ref", id));
    }
    spdlog::info("Unable to apply replacement for plugin {}: {}->{}", id,
                 *upgrade.current, *upgrade.latest);
  }
  return text;
}

std::optional<std::string> ApplyMinimumPluginRefPatch(const std::string& text) {
  // Parsed once, at the first call. The constant has to parse as a version, since the result is
  // dereferenced here.
  static const base::Version minimum =
      *plugins::TryParseRefAsVersion(plugins::kMinimumCompatibleRef);
  AcceptedRef accepted;
  const auto predicate = [&](const YAML::Node& entry) {
    if (!entry.IsMap() ||
        ScalarOf(entry, "uri") != plugins::kDefaultPluginsRepoUrl ||
        !HasScalar(entry, "ref")) {
      return false;
    }
    const std::optional<base::Version> version =
        plugins::TryParseRefAsVersion(ScalarOf(entry, "ref"));
    // Strictly below, so a ref equal to the minimum stays. A ref that is no version stops at the
    // first operand, and Accept comes last so that a rejected entry leaves no position behind.
    return version && *version < minimum && Accept(entry, accepted);
  };
  const auto replace = [&](std::vector<std::string> lines) {
    return RewriteRef(std::move(lines), accepted,
                      plugins::kMinimumCompatibleRef);
  };
  return base::ReplaceInSequence(text, kSourcesPath, predicate, replace);
}

}  // namespace torvy::cli
