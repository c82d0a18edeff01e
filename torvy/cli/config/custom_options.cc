/*
 * Merges the `cli` section of two layers and checks the arguments that `cli.options` adds to
 * commands. MergeCliSection runs the plugin check where it applies, then the check that arguments
 * split into words, then merges the fields and rebuilds the option list with its positions. It
 * does not run CheckRepositoryCommandOptions, so a caller has to do that separately. PathOptionIn
 * tells whether a path option is given, while PathOptionValues also fetches the values for
 * StaysInside to judge. The checks gather errors over the whole list before throwing.
 */
#include "torvy/cli/config/custom_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "torvy/base/files/filesystem.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/base/protobuf/yaml_position.h"
#include "torvy/base/strings/strings.h"
#include "torvy/cli/config/merge_rules.h"
#include "torvy/cli/config/names.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"

namespace torvy::cli::config {
namespace {

using proto::v1::Cli;
using proto::v1::CommandOptionConfig;
using proto::v1::TorvyConfig;

constexpr int kOptions = Cli::kOptionsFieldNumber;

// Global options whose value is a path the program writes to.
constexpr std::array<std::string_view, 2> kPathOptions = {"--output-file",
                                                          "--log-file"};

// The two vectors run in parallel: positions[i] is where entries[i] was written.
struct OrderedOptions {
  std::vector<CommandOptionConfig> entries;
  std::vector<base::YamlPosition> positions;
};

// The options of `cli` with the ALL entries first; file order is kept
// within each group.
OrderedOptions AllEntriesFirst(const Cli& cli) {
  const std::vector<base::YamlPosition> positions =
      base::GetRepeatedFieldPositions(
          cli, Cli::descriptor()->FindFieldByNumber(kOptions));
  std::vector<int> order(cli.options_size());
  // Indices are partitioned instead of entries so that each position can follow its option. For a
  // `check` entry X and then an ALL entry Y, {0, 1} becomes {1, 0} and the result is Y, X.
  std::iota(order.begin(), order.end(), 0);
  std::stable_partition(order.begin(), order.end(),
                        [&](int i) { return IsAllEntry(cli.options(i)); });
  OrderedOptions ordered;
  for (int i : order) {
    ordered.entries.push_back(cli.options(i));
    ordered.positions.push_back(positions[i]);
  }
  return ordered;
}

// The path option that `args` gives, or nothing.
std::optional<std::string_view> PathOptionIn(const std::string& args) {
  std::vector<std::string> words;
  try {
    words = base::SplitShellWords(args);
  } catch (const std::runtime_error&) {
    // Unreadable text: look for the names anywhere in it instead.
    for (std::string_view option : kPathOptions) {
      // This plain search is broader than the word match below: in unreadable text
      // `--output-files` also counts as `--output-file`.
      if (args.find(option) != std::string::npos) return option;
    }
    return std::nullopt;
  }
  for (const std::string& word : words) {
    for (std::string_view option : kPathOptions) {
      // The name must be the whole word or be followed by `=`, so `--output-files` does not match.
      // The size test keeps the index that follows within the word.
      if (word == option ||
          (word.size() > option.size() && word.starts_with(option) &&
           word[option.size()] == '=')) {
        return option;
      }
    }
  }
  return std::nullopt;
}

// Each path option `args` gives with its value; a value that cannot be read
// (text that does not split into words, a missing value) comes back empty.
std::vector<std::pair<std::string_view, std::string>> PathOptionValues(
    const std::string& args) {
  std::vector<std::pair<std::string_view, std::string>> found;
  std::vector<std::string> words;
  try {
    words = base::SplitShellWords(args);
  } catch (const std::runtime_error&) {
    if (auto option = PathOptionIn(args)) found.emplace_back(*option, "");
    return found;
  }
  for (size_t i = 0; i < words.size(); ++i) {
    for (std::string_view option : kPathOptions) {
      const std::string& word = words[i];
      if (word == option) {
        // The next word is taken as the value whatever it looks like, and is still examined on its
        // own turn: `--log-file --output-file x` yields `--output-file` for the first option and
        // `x` for the second.
        found.emplace_back(option, i + 1 < words.size() ? words[i + 1] : "");
      } else if (word.size() > option.size() && word.starts_with(option) &&
                 word[option.size()] == '=') {
        found.emplace_back(option, word.substr(option.size() + 1));
      }
    }
  }
  return found;
}

bool StaysInside(const std::string& value, const std::filesystem::path& root) {
  if (value.empty()) return false;
  const std::filesystem::path path(value);
  if (path.is_absolute()) return false;
  // Whole components are compared, so `a..b` is allowed, while `sub/../x` is refused even though
  // it would end up inside.
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  // A working directory that cannot be read counts as outside, since the path could not be
  // resolved.
  return !error && base::IsInsideDirectory(cwd / path, root);
}

}  // namespace

void CheckRepositoryCommandOptions(const TorvyConfig& layer,
                                   const std::filesystem::path& repo_root,
                                   std::string_view file_name) {
  std::vector<base::YamlError> errors;
  for (int i = 0; i < layer.cli().options_size(); ++i) {
    for (const auto& [option, value] :
         PathOptionValues(layer.cli().options(i).args())) {
      if (StaysInside(value, repo_root)) continue;
      errors.emplace_back(
          base::GetRepeatedFieldPosition(layer.cli(), kOptions, i),
          fmt::format("'{}' in cli.options must name a file inside the "
                      "repository (a relative path without '..'), not '{}'",
                      option, value));
    }
  }
  if (!errors.empty()) {
    throw base::YamlParseException(std::move(errors), file_name);
  }
}

bool IsAllEntry(const CommandOptionConfig& entry) {
  return std::find(entry.commands().begin(), entry.commands().end(), "ALL") !=
         entry.commands().end();
}

void CheckPluginCommandOptions(const TorvyConfig& layer) {
  std::vector<base::YamlError> errors;
  for (int i = 0; i < layer.cli().options_size(); ++i) {
    const CommandOptionConfig& entry = layer.cli().options(i);
    // PathOptionIn stops at the first match, so an entry that sets both path options gives one
    // error.
    if (auto option = PathOptionIn(entry.args())) {
      errors.emplace_back(
          base::GetRepeatedFieldPosition(layer.cli(), kOptions, i),
          fmt::format("a plugin cannot set '{}' in cli.options; set it in "
                      "{} or the per-repository user file",
                      *option, kTorvyYaml));
    }
  }
  if (!errors.empty()) {
    throw base::YamlParseException(std::move(errors), kTorvyYaml);
  }
}

namespace {

// Words that do not split (an open quote) are the writer's mistake, shown at
// the entry rather than when a command later uses them.
void CheckOptionWords(const TorvyConfig& layer) {
  std::vector<base::YamlError> errors;
  for (int i = 0; i < layer.cli().options_size(); ++i) {
    try {
      // The words are discarded; the call matters for the exception it throws on text that does
      // not split.
      base::SplitShellWords(layer.cli().options(i).args());
    } catch (const std::runtime_error& e) {
      errors.emplace_back(
          base::GetRepeatedFieldPosition(layer.cli(), kOptions, i),
          fmt::format("cli.options args: {}", e.what()));
    }
  }
  if (!errors.empty()) {
    // The name is copied out first because the errors are moved into the exception in the same
    // call that needs it.
    const std::string file = errors.front().position.file;
    throw base::YamlParseException(std::move(errors), file);
  }
}

}  // namespace

void MergeCliSection(TorvyConfig& mask, TorvyConfig& config, bool from_plugin) {
  // This runs before the word check, so a plugin's `--log-file 'open` is reported as a forbidden
  // option, not as a quoting mistake.
  if (from_plugin) CheckPluginCommandOptions(mask);
  CheckOptionWords(mask);
  // Both lists are taken now, because the merge below changes the config's section and CopyFrom
  // then overwrites the mask's.
  OrderedOptions lower = AllEntriesFirst(config.cli());
  OrderedOptions higher = AllEntriesFirst(mask.cli());
  // The higher layer is merged onto the lower one and the outcome copied back into `mask`. For a
  // plugin the merge is skipped, so the copy restores the lower layers' values and drops the
  // plugin's other fields.
  if (!from_plugin) {
    merge_rules::StandardMerge(*config.mutable_cli(), mask.cli());
  }
  Cli& cli = *mask.mutable_cli();
  cli.CopyFrom(config.cli());
  cli.clear_options();
  std::vector<base::YamlPosition> positions;
  for (OrderedOptions* part : {&lower, &higher}) {
    for (CommandOptionConfig& entry : part->entries) {
      *cli.add_options() = std::move(entry);
    }
    positions.insert(positions.end(), part->positions.begin(),
                     part->positions.end());
  }
  // Positions recorded for the earlier lists no longer match the rebuilt indices, so they are
  // cleared before the new ones are stored.
  merge_rules::ClearPositions(cli, kOptions);
  base::StoreRepeatedPositions(&cli, positions,
                               Cli::descriptor()->FindFieldByNumber(kOptions));
}

}  // namespace torvy::cli::config
