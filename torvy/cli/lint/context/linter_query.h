// Which linter commands run on which targets for a list of repository
// files: the query options, the keys of lint work (one linter command on
// one target path) and the bits that say why a key would not be linted.
//
//   LinterQueryOptions options{.enabled_only = true};
//   for (const LinterQueryResult& key : context.GetLintersFor(files, options))
#pragma once

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/context/trigger.h"
#include "torvy/cli/lint/definition/session_type.h"

namespace torvy::cli::source_control {
class Tree;
}  // namespace torvy::cli::source_control

namespace torvy::cli::lint {

class Linter;

// Which linters a query considers: all, or security linters only.
enum class QueryScope : int32_t {
  kAll = 0,
  kSecurity = 1,
};

// The caller's choice of what GetLintersFor drops. A bit that is found but
// not asked to be dropped stays on the result for the caller to read.
struct LinterQueryOptions {
  // No source-control or file-system question about the targets.
  bool skip_file_checks = false;
  bool exclude_ignored = false;
  bool exclude_lfs = false;
  bool exclude_git_ignored = false;
  // Definition and command both enabled.
  bool enabled_only = false;
  bool exclude_empty = false;
  bool exclude_too_large = false;
  // Commands whose run_when lacks this type are left out.
  SessionType session_type = SessionType::kUnspecified;
  QueryScope session_scope = QueryScope::kAll;
  // The tree whose files are read (interpreter lines, sizes, YAML keys):
  // a checked commit or index, not the work tree. The context's root when
  // null; must outlive the call.
  const base::AbsolutePath* root = nullptr;
  // The commit or index tree `root` shows, when it shows one: a file it
  // holds is tracked, so no ignore rule applies to it, and it is stored in
  // LFS only when what the tree stores is a pointer, whatever the work
  // tree's attributes say. Must outlive the call.
  source_control::Tree* checked_tree = nullptr;
};

// The bits of LinterQueryResult::linter_applies_state.
enum LinterAppliesState : uint16_t {
  kApplies = 1,
  kIgnoredByConfig = 2,
  kIgnoredByGit = 4,
  kLfsFile = 8,
  kEmptyFile = 16,
  kTooLarge = 32,
};

// One unit of lint work. Only the linter's "{name}:{command}" text and the
// path make up its identity; the other members are carried along.
struct LinterQueryResult {
  const Linter* linter = nullptr;
  base::RelativePath path;
  uint64_t num_files = 0;
  uint16_t linter_applies_state = 0;
  // Not filled by the file query; copied with the key.
  uint64_t first_value = 0;
  uint64_t second_value = 0;
  std::string file_group_name;
  // Whether the target is a regular file; true when it was not checked.
  bool is_file = true;

  // "{linter name}:{command name}".
  std::string KeyText() const;

  friend bool operator==(const LinterQueryResult& a,
                         const LinterQueryResult& b);
  // By path, then by key text.
  friend bool operator<(const LinterQueryResult& a, const LinterQueryResult& b);

  template <typename H>
  friend H AbslHashValue(H h, const LinterQueryResult& key) {
    return H::combine(std::move(h), key.KeyText(), key.path.string());
  }
};

struct LinterQueryResultHash {
  size_t operator()(const LinterQueryResult& key) const {
    return absl::Hash<LinterQueryResult>()(key);
  }
};

// A target's identity over texts it does not own: looks a target up in
// SeenTargets without copying it.
struct TargetToLintRef {
  const Linter* linter = nullptr;
  std::string_view target;
  std::string_view trigger_name;
};

// Targets already reported to a caller that queries in several steps. The
// linter is compared by identity.
struct TargetToLintHash {
  using is_transparent = void;
  size_t operator()(const TargetToLint& target) const {
    return (*this)(TargetToLintRef{target.linter, target.target.string(),
                                   target.trigger_name});
  }
  size_t operator()(const TargetToLintRef& target) const {
    return absl::HashOf(
        target.linter,
        absl::string_view(target.target.data(), target.target.size()),
        absl::string_view(target.trigger_name.data(),
                          target.trigger_name.size()));
  }
};
// Paths are normalised, so their texts compare as the paths do, and faster.
struct TargetToLintEq {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    const TargetToLintRef x = Ref(a);
    const TargetToLintRef y = Ref(b);
    return x.linter == y.linter && x.target == y.target &&
           x.trigger_name == y.trigger_name;
  }

 private:
  static TargetToLintRef Ref(const TargetToLintRef& target) { return target; }
  static TargetToLintRef Ref(const TargetToLint& target) {
    return {target.linter, target.target.string(), target.trigger_name};
  }
};
using SeenTargets =
    absl::flat_hash_set<TargetToLint, TargetToLintHash, TargetToLintEq>;

// The file groups that reached each (linter definition name, path).
using FileGroupsByLinterAndPath =
    absl::btree_map<std::pair<std::string, base::RelativePath>,
                    absl::btree_set<std::string>>;

// AddFileGroup()
//
// Adds the key's file group to the set of (its linter's definition name,
// its path), creating the entry when missing.
void AddFileGroup(const LinterQueryResult& key,
                  FileGroupsByLinterAndPath& groups);

}  // namespace torvy::cli::lint

template <>
struct std::hash<torvy::cli::lint::LinterQueryResult>
    : torvy::cli::lint::LinterQueryResultHash {};
