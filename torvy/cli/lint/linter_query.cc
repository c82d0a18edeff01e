/*
 * Works out which linters apply to a list of files and in which state. File paths go through the
 * file trigger set, and the first lines of files without an extension through the interpreter set;
 * both append to one vector of targets. That vector is sorted before anything else reads it,
 * because the ignore lookup and the counting rely on equal entries being neighbours. The caller's
 * `seen` set, the linter selection and the options then drop targets, and file checks add state
 * bits to what remains. The free operators and AddFileGroup at the top work on the finished
 * results.
 */
#include "torvy/cli/lint/linter_query.h"

#include <absl/strings/string_view.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <filesystem>
#include <string_view>
#include <tuple>
#include <vector>

#include "torvy/base/files/file.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/cli/lint/lint_context.h"
#include "torvy/cli/lint/lint_settings.h"
#include "torvy/cli/lint/linter.h"
#include "torvy/cli/source_control/source_control.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;

// yaml-cpp recurses once per nesting level; deeper files are refused before
// parsing so that a hostile file cannot overflow a task thread's stack.
constexpr size_t kMaxYamlNesting = 1000;
constexpr size_t kInterpreterLineBytes = 512;

// An upper bound of the nesting of `text`: per line, its indentation, its
// block indicators and the flow brackets still open.
size_t YamlNestingBound(std::string_view text) {
  // Flow brackets may span lines, so `flow` carries over from line to line, while the block depth
  // starts anew on each. For `  - - a: [` the indentation gives 2, the two dashes 2 more, the
  // colon 1 and the open bracket 1: 6 in all.
  size_t flow = 0;
  size_t deepest = 0;
  size_t line_start = 0;
  // With `<=` a text that ends in a line feed, or is empty, gets one last empty line at
  // text.size(), where substr is still valid. The step past it then ends the loop.
  while (line_start <= text.size()) {
    size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line = text.substr(line_start, line_end - line_start);
    size_t depth = line.find_first_not_of(' ');
    if (depth == std::string_view::npos) depth = line.size();
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '[' || c == '{') {
        ++flow;
      } else if ((c == ']' || c == '}') && flow > 0) {
        // The test for `flow > 0` keeps a stray closing bracket from wrapping the unsigned count.
        --flow;
      } else if ((c == '-' || c == '?' || c == ':') &&
                 (i + 1 == line.size() || line[i + 1] == ' ')) {
        // An indicator counts only before a space or at the end of the line, so `12:30` and `-1`
        // add nothing.
        ++depth;
      }
    }
    deepest = std::max(deepest, depth + flow);
    // Callers only compare the value with the limit, so the scan stops here; the returned number
    // is then above the limit but not necessarily the deepest of the text.
    if (deepest > kMaxYamlNesting) return deepest;
    line_start = line_end + 1;
  }
  return deepest;
}

// Whether the file is a YAML mapping with every key at its top level. Read
// and parsed once; any failure means no.
bool HasYamlKeys(const fs::path& file, const std::vector<std::string>& keys,
                 size_t size_limit) {
  try {
    const std::string text = base::ReadRegularFile(file, size_limit);
    // Must stay ahead of YAML::Load, which is where the recursion happens.
    if (YamlNestingBound(text) > kMaxYamlNesting) return false;
    const YAML::Node document = YAML::Load(text);
    // An empty text loads as a null node, so it is refused here even when `keys` is empty.
    if (!document.IsMap()) return false;
    for (const std::string& key : keys) {
      // A key written without a value is still defined and counts as present. The node is const,
      // so looking up a missing key adds nothing to it.
      if (!document[key].IsDefined()) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The values answered for `text`: every matched value whose rule no matched
// negated value cancels.
template <typename T>
std::vector<const T*> Query(const TriggerSet<T>& set, std::string_view text) {
  std::vector<const T*> matched = set.Match(text);
  // Negation works per rule. If rule 3 matched with a plain and a negated value and rule 5 with a
  // plain one only, just the value of rule 5 is left.
  std::vector<uint64_t> negated_rules;
  for (const T* value : matched) {
    if (value->negated == 1) negated_rules.push_back(value->rule_index);
  }
  if (negated_rules.empty()) return matched;
  // Negated values go too, so callers receive plain values only and need not test `negated`
  // themselves.
  std::erase_if(matched, [&](const T* value) {
    return value->negated == 1 ||
           std::find(negated_rules.begin(), negated_rules.end(),
                     value->rule_index) != negated_rules.end();
  });
  return matched;
}

// The first line of the file, read from at most its first 512 bytes.
std::string InterpreterLine(const fs::path& file) {
  base::File stream = base::File::Open(file, O_RDONLY | O_CLOEXEC, "rb");
  std::string head(kInterpreterLineBytes, '\0');
  // Cut to the bytes really read; otherwise a short file would keep the zero bytes of the buffer
  // in its line. An empty file gives an empty line, and a carriage return before the line feed
  // stays.
  head.resize(stream.Read(head.data(), head.size()));
  if (size_t newline = head.find('\n'); newline != std::string::npos) {
    head.resize(newline);
  }
  return head;
}

// absl's own string_view: the one its hashing and lookups take.
struct Candidate {
  // Both views borrow their text: the path from the caller's `files`, the label from the trigger
  // entry. Neither may go away while the set of candidates is in use.
  absl::string_view path;
  absl::string_view label;
  const Trigger3* trigger;
  // Left out of equality and hash, since `path` already identifies the file. A file listed twice
  // yields one candidate, which keeps the pointer of the first listing.
  const base::RelativePath* file;

  friend bool operator==(const Candidate& a, const Candidate& b) {
    return a.path == b.path && a.label == b.label && a.trigger == b.trigger;
  }
  template <typename H>
  friend H AbslHashValue(H h, const Candidate& c) {
    return H::combine(std::move(h), c.path, c.label, c.trigger);
  }
};

// Results come out in this order, because GetLintersFor walks the sorted targets front to back.
// Strings compare by bytes, so `B.txt` sorts before `a.txt`.
bool TargetBefore(const TargetToLint& a, const TargetToLint& b) {
  if (int c = a.target.string().compare(b.target.string()); c != 0) {
    return c < 0;
  }
  if (int c = a.trigger_name.compare(b.trigger_name); c != 0) return c < 0;
  if (int c = a.linter->definition().name.compare(b.linter->definition().name);
      c != 0) {
    return c < 0;
  }
  // Beyond the order asked for: two commands of one linter in a repeatable
  // order, and equal targets next to each other for counting.
  if (int c = a.linter->command_name().compare(b.linter->command_name());
      c != 0) {
    return c < 0;
  }
  // std::less orders pointers to unrelated objects, which a plain `<` does not guarantee.
  return std::less<const Linter*>()(a.linter, b.linter);
}

}  // namespace

std::string LinterQueryResult::KeyText() const {
  return fmt::format("{}:{}", linter->name(), linter->command_name());
}

// Trigger name, count and state bits play no part here or in operator<, so the two agree: results
// for one path and one linter command are equal even if different triggers led to them.
bool operator==(const LinterQueryResult& a, const LinterQueryResult& b) {
  return a.path == b.path && a.KeyText() == b.KeyText();
}

bool operator<(const LinterQueryResult& a, const LinterQueryResult& b) {
  if (a.path != b.path) return a.path < b.path;
  return a.KeyText() < b.KeyText();
}

// The key holds the linter's name without its command, so the groups of all commands of one linter
// on a path gather under a single entry.
void AddFileGroup(const LinterQueryResult& key,
                  FileGroupsByLinterAndPath& groups) {
  groups[{key.linter->definition().name, key.path}].insert(
      key.file_group_name);
}

std::vector<LinterQueryResult> LintContext::GetLintersFor(
    const std::vector<base::RelativePath>& files,
    const LinterQueryOptions& options) const {
  // A fresh set, so duplicates are dropped within this call only. Callers that query in several
  // steps pass their own set to the other overload.
  SeenTargets seen;
  return GetLintersFor(files, seen, options);
}

std::vector<LinterQueryResult> LintContext::GetLintersFor(
    const std::vector<base::RelativePath>& files, SeenTargets& seen,
    const LinterQueryOptions& options) const {
  // File triggers: one pass of the set per file.
  absl::flat_hash_set<Candidate> candidates;
  for (const base::RelativePath& file : files) {
    for (const TriggerEntry* entry : Query(file_triggers_, file.string())) {
      // The set folds repeated matches with the same path, label and trigger into one, so
      // AppendTargets runs once for each such combination.
      candidates.insert({file.string(), entry->file_group_name,
                         entry->trigger.get(), &file});
    }
  }

  std::vector<TargetToLint> targets;
  for (const Candidate& candidate : candidates) {
    // A label that names no file type, or a type without required keys, passes without its file
    // being opened.
    auto type = file_types_by_name_.find(candidate.label);
    if (type != file_types_by_name_.end() &&
        !type->second->required_yaml_keys.empty()) {
      size_t limit = base::kMaxReadFileSize;
      // A default trigger tied to a linter uses that command's own size limit; other triggers keep
      // the general read limit. A file over the limit counts as lacking the keys.
      if (auto* trigger = dynamic_cast<const DefaultTrigger*>(candidate.trigger);
          trigger != nullptr && trigger->linter() != nullptr) {
        limit = trigger->linter()->command().max_file_size;
      }
      if (!HasYamlKeys((root_ / *candidate.file).path(),
                       type->second->required_yaml_keys, limit)) {
        continue;
      }
    }
    candidate.trigger->AppendTargets(
        targets, root_, *candidate.file,
        std::string_view(candidate.label.data(), candidate.label.size()));
  }

  // Interpreter lines, only of files without an extension.
  for (const base::RelativePath& file : files) {
    // std::filesystem sees no extension in a name such as `.profile`, so dotfiles are examined
    // here, while `run.sh` is left to the file triggers.
    if (file.path().has_extension()) continue;
    const fs::path joined = (root_ / file).path();
    std::error_code error;
    // status follows symbolic links and, given an error code, reports a missing file instead of
    // throwing. Directories and pipes are skipped before anything tries to open them.
    if (!fs::is_regular_file(fs::status(joined, error))) continue;
    try {
      const std::string line = InterpreterLine(joined);
      // The pairs already handled for this file: several entries can match one line with the same
      // name and trigger, and each pair should append once.
      std::vector<std::pair<std::string_view, const Trigger3*>> done;
      for (const ShebangSet::Entry* entry : shebang_triggers_.Match(line)) {
        std::pair<std::string_view, const Trigger3*> pair{entry->first,
                                                          entry->second.get()};
        if (std::find(done.begin(), done.end(), pair) != done.end()) continue;
        done.push_back(pair);
        pair.second->AppendTargets(targets, root_, file, pair.first);
      }
    } catch (const std::exception& e) {
      // A file that fails costs only its own targets; the loop goes on with the next one.
      spdlog::default_logger_raw()->log(
          spdlog::source_loc{"lint_context.cc", __LINE__, "GetLintersFor"},
          spdlog::level::debug, "Could not read {} and skipping: {}",
          file.string(), e.what());
    }
  }

  // Candidates came out of a hash set in no fixed order, so the sort is also what makes the
  // results repeatable.
  std::sort(targets.begin(), targets.end(), TargetBefore);

  // The path views point into `targets`, which must not be changed or reordered from here until
  // the last lookup below.
  absl::flat_hash_set<std::pair<absl::string_view, const Linter*>> ignored;
  for (size_t i = 0; i < targets.size(); ++i) {
    // Sorted, so a path's duplicates follow it and answer the same.
    if (i > 0 && targets[i].target == targets[i - 1].target) continue;
    const std::string& path = targets[i].target.string();
    for (const IgnoreRule* rule : Query(ignore_triggers_, path)) {
      ignored.insert({path, rule->linter});
    }
  }

  // Sorted, so equal targets are neighbours: counted by runs.
  std::vector<uint64_t> counts(targets.size(), 1);
  const TargetToLintEq equal;
  // For targets A A A B this backward pass leaves 3 2 1 1, so the first of a run holds its length.
  // The forward pass then copies that along the run: 3 3 3 1. With fewer than two targets neither
  // loop runs.
  for (size_t i = targets.size(); i-- > 1;) {
    if (equal(targets[i], targets[i - 1])) counts[i - 1] = counts[i] + 1;
  }
  for (size_t i = 1; i < targets.size(); ++i) {
    if (equal(targets[i], targets[i - 1])) counts[i] = counts[i - 1];
  }

  std::vector<LinterQueryResult> results;
  seen.reserve(seen.size() + targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    const TargetToLint& target = targets[i];
    const Linter& linter = *target.linter;
    const LinterDefinition& definition = linter.definition();
    const LinterCommand& command = linter.command();
    if (!definition.deprecated.empty()) continue;
    // Recorded before the filters below, so a later call with the same set skips this target even
    // if the present one rejects it. Targets of deprecated linters are never recorded.
    if (!seen.insert(target).second) continue;
    if (!selection_->Contains(linter)) continue;
    if (options.enabled_only && !(definition.enabled && command.enabled)) {
      continue;
    }
    // A command with an empty `run_when` matches no session type and is never returned.
    if (std::find(command.run_when.begin(), command.run_when.end(),
                  options.session_type) == command.run_when.end()) {
      continue;
    }
    if (options.session_scope == QueryScope::kSecurity &&
        !command.is_security) {
      continue;
    }

    LinterQueryResult result;
    result.linter = &linter;
    result.path = target.target;
    result.num_files = counts[i];
    result.linter_applies_state = kApplies;
    result.file_group_name = target.trigger_name;
    result.is_file = true;
    if (ignored.contains(std::pair<absl::string_view, const Linter*>{
            target.target.string(), &linter})) {
      result.linter_applies_state |= kIgnoredByConfig;
    }
    // When the checks are skipped, `is_file` stays true and the git, LFS, empty and size bits stay
    // unset, so of the exclude options only `exclude_ignored` can still drop a target.
    if (!options.skip_file_checks) {
      if (source_control_ && target.target.string() != "." &&
          source_control_->IsIgnored(target.target)) {
        result.linter_applies_state |= kIgnoredByGit;
      }
      const fs::path joined = (root_ / target.target).path();
      const fs::file_status status = base::FileStatus(joined);
      if (source_control_ && !definition.include_lfs &&
          fs::exists(status) && source_control_->IsLfsFile(target.target)) {
        result.linter_applies_state |= kLfsFile;
      }
      result.is_file = fs::is_regular_file(status);
      if (result.is_file) {
        const uintmax_t size = fs::file_size(joined);
        if (size == 0 && !command.allow_empty_files) {
          result.linter_applies_state |= kEmptyFile;
        }
        // The limit itself is allowed: with a maximum of 100 bytes, a file of 100 passes and one
        // of 101 gets the bit.
        if (size > command.max_file_size) {
          result.linter_applies_state |= kTooLarge;
        }
      }
    }

    // The bits add up, and a target is dropped only if an option asks for one of them. Otherwise
    // it is returned with its bits for the caller to judge.
    const uint16_t state = result.linter_applies_state;
    if ((options.exclude_ignored && (state & kIgnoredByConfig)) ||
        (options.exclude_git_ignored && (state & kIgnoredByGit)) ||
        (options.exclude_lfs && (state & kLfsFile)) ||
        (options.exclude_empty && (state & kEmptyFile)) ||
        (options.exclude_too_large && (state & kTooLarge))) {
      continue;
    }
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace torvy::cli::lint
