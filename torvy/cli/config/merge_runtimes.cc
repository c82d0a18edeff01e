/*
 * Merges definitions, enabled runtimes and environments in a fixed order. The placement check
 * comes before either message is changed. Definitions are then merged in the lower layer's message
 * and copied back, the enabled list is rebuilt in `mask`, and environments are brought to the root
 * and merged there. The lists under `lint` are cleared last, because the earlier steps still read
 * them.
 */
#include "torvy/cli/config/merge_runtimes.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/protobuf/merge.h"
#include "torvy/base/protobuf/yaml_position.h"
#include "torvy/base/version/name_at_version.h"
#include "torvy/cli/config/merge_rules.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"

namespace torvy::cli::config {
namespace {

namespace lint_pb = torvy::cli::lint::proto::v1;
namespace runtimes_pb = torvy::cli::runtimes::proto::v1;
using proto::v1::TorvyConfig;

// The merge helpers address fields by number. `lint` and the root use separate constants for the
// same kind of list, which lets a merge read from one place and write to the other.
constexpr int kDefinitions =
    runtimes_pb::RuntimesConfig::kDefinitionsFieldNumber;
constexpr int kEnabled = runtimes_pb::RuntimesConfig::kEnabledFieldNumber;
constexpr int kType = runtimes_pb::RuntimeDefinition::kTypeFieldNumber;
constexpr int kLintRuntimes = lint_pb::LintConfig::kRuntimesFieldNumber;
constexpr int kLintEnvironments = lint_pb::LintConfig::kEnvironmentsFieldNumber;
constexpr int kEnvironments = TorvyConfig::kEnvironmentsFieldNumber;
constexpr int kEnvironmentName =
    torvy::proto::v1::Environment::kNameFieldNumber;

// Keeps an entry and its position together while the map puts them in a new order.
struct IndexedEntry {
  runtimes_pb::Enabled entry;
  base::YamlPosition position;
};

// The enabled runtimes of both layers, one per name: the config's first
// entry of a name, replaced by the mask's last.
void MergeEnabledRuntimes(runtimes_pb::RuntimesConfig& mask,
                          const runtimes_pb::RuntimesConfig& config) {
  const auto* field =
      runtimes_pb::RuntimesConfig::descriptor()->FindFieldByNumber(kEnabled);
  // std::map iterates in key order, so the result is sorted by name whatever the order in the
  // files.
  std::map<std::string, IndexedEntry> index;
  const auto lower = base::GetRepeatedFieldPositions(config, field);
  for (int i = 0; i < config.enabled_size(); ++i) {
    index.try_emplace(base::ParseNameAtVersion(config.enabled(i).name()).name,
                      IndexedEntry{config.enabled(i), lower[i]});
  }
  const auto higher = base::GetRepeatedFieldPositions(mask, field);
  for (int i = 0; i < mask.enabled_size(); ++i) {
    // Overwrites what is there, so a mask entry beats the config's, and a later mask entry beats
    // an earlier one.
    index.insert_or_assign(
        base::ParseNameAtVersion(mask.enabled(i).name()).name,
        IndexedEntry{mask.enabled(i), higher[i]});
  }
  // Cleared only now that the index holds copies of both lists.
  mask.clear_enabled();
  merge_rules::ClearPositions(mask, kEnabled);
  std::vector<base::YamlPosition> positions;
  for (auto& [name, indexed] : index) {
    *mask.add_enabled() = std::move(indexed.entry);
    positions.push_back(std::move(indexed.position));
  }
  base::StoreRepeatedPositions(&mask, positions, field);
}

}  // namespace

void MergeRuntimesAndEnvironments(TorvyConfig& mask, TorvyConfig& config) {
  // The enabled list counts for neither flag, so `lint` runtimes beside a root `runtimes.enabled`
  // are accepted. Only `mask` is examined; the lower layers may hold both places.
  const bool lint_placement =
      mask.lint().runtimes_size() > 0 || mask.lint().environments_size() > 0;
  const bool root_placement =
      mask.runtimes().definitions_size() > 0 || mask.environments_size() > 0;
  if (lint_placement && root_placement) {
    throw base::UserException(
        "'runtimes' and 'environments' keys must be specified in either "
        "'lint' key or the root. They cannot be specified in both.");
  }

  runtimes_pb::RuntimesConfig& lower = *config.mutable_runtimes();
  if (lint_placement) {
    // A layer in the older form keeps its own enabled list; the lower
    // layers' list does not reach the result.
    base::MergeMessages(lower, kDefinitions, mask.lint(), kLintRuntimes,
                        {kType}, /*replace_matches=*/false);
  } else {
    base::MergeMessages(lower, kDefinitions, mask.runtimes(), kDefinitions,
                        {kType}, /*replace_matches=*/false);
    MergeEnabledRuntimes(*mask.mutable_runtimes(), lower);
  }
  // Replaces the mask's own definitions, which are already part of the merged list in `lower`.
  merge_rules::CopyRepeated(*mask.mutable_runtimes(), lower, kDefinitions);

  if (lint_placement) {
    // Overwrites nothing: the placement check has ensured that the root list is empty here.
    // Copying the elements leaves out the list's positions, which are kept in the parent message,
    // so they are read under the lint field and stored under the root field.
    mask.mutable_environments()->CopyFrom(mask.lint().environments());
    merge_rules::ClearPositions(mask, kEnvironments);
    base::StoreRepeatedPositions(
        &mask,
        base::GetRepeatedFieldPositions(
            mask.lint(), lint_pb::LintConfig::descriptor()->FindFieldByNumber(
                             kLintEnvironments)),
        TorvyConfig::descriptor()->FindFieldByNumber(kEnvironments));
  }
  merge_rules::KeyedMerge(config, mask, kEnvironments, {kEnvironmentName},
                          merge_rules::Mode::kReplace, /*exchange=*/true);

  // mutable_lint() would create an empty section in a layer that has none.
  if (mask.has_lint()) {
    lint_pb::LintConfig& lint = *mask.mutable_lint();
    lint.clear_runtimes();
    lint.clear_environments();
    merge_rules::ClearPositions(lint, kLintRuntimes);
    merge_rules::ClearPositions(lint, kLintEnvironments);
  }
}

}  // namespace torvy::cli::config
