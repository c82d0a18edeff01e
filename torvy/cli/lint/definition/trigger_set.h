// Path-pattern sets: every pattern that makes a linter apply to a file, or
// an ignore rule drop its issues, in one regular-expression set matched in
// one pass. Equal expressions share one pattern and one list of values.
//
//   TriggerSet<IgnoreRule> ignore;
//   ignore.AddPath("build", rule);  // build and everything below it
//   ignore.Compile();
//   for (const IgnoreRule* rule : ignore.Match("build/x.c")) ...
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvy::cli::lint {

class Linter;
class Trigger3;

// A file trigger: the file type that matched (or "custom") and the trigger
// to ask for targets.
struct TriggerEntry {
  std::string file_group_name;
  std::shared_ptr<const Trigger3> trigger;
  int32_t negated = 0;
  uint64_t rule_index = 0;
};

// An ignore rule of one linter command.
struct IgnoreRule {
  const Linter* linter = nullptr;
  // 1 for the un-ignore rule of a path that began with "!".
  int32_t negated = 0;
  // The entry's position in the ignore list; the list's length for the
  // session's extra paths.
  uint64_t rule_index = 0;
};

// The expressions of a set, without their values: unanchored, 32 MiB, no
// capturing groups.
class PatternSet {
 public:
  PatternSet();
  ~PatternSet();
  PatternSet(const PatternSet&) = delete;
  PatternSet& operator=(const PatternSet&) = delete;

  // The position of `expression`, added when new; nothing (logged) when RE2
  // rejects it. Throws GslException when RE2 numbers it out of turn.
  std::optional<size_t> Add(std::string_view expression);
  // Throws std::runtime_error "Failed to compile regex set"; then forgets
  // the expressions' texts.
  void Compile();
  // The positions of the expressions found in `path`, ascending.
  std::vector<int> Match(std::string_view path) const;
  // The same into `out`, whose storage is reused across calls.
  void Match(std::string_view path, std::vector<int>& out) const;
  size_t size() const { return size_; }

 private:
  absl::flat_hash_map<std::string, size_t> index_;
  // An RE2::Set.
  class Impl;
  std::unique_ptr<Impl> set_;
  size_t size_ = 0;
};

// The expressions the additions of a TriggerSet build: a glob anchored at
// the root; a quoted file name in any directory; a path, as a glob when it
// has "*" or "?", else as the literal path below.
// Nothing (logged) for a glob that ends in a lone backslash.
std::optional<std::string> GlobTriggerExpression(std::string_view glob);
std::optional<std::string> FilenameTriggerExpression(std::string_view name);
std::optional<std::string> PathTriggerExpression(std::string_view path);
// "^path(?:/.+)?$" of the quoted path.
std::string LiteralPathTriggerExpression(std::string_view path);

template <typename T>
class TriggerSet {
 public:
  // Files `value` under `expression`, next to the values filed before it.
  void AddRegex(std::string_view expression, T value) {
    std::optional<size_t> position = patterns_.Add(expression);
    if (!position) return;
    if (*position == map_.size()) map_.emplace_back();
    map_[*position].push_back(std::move(value));
  }
  // A glob anchored at the repository root.
  void AddGlob(std::string_view glob, T value) {
    if (auto expression = GlobTriggerExpression(glob))
      AddRegex(*expression, std::move(value));
  }
  // A literal file name in any directory.
  void AddFilename(std::string_view name, T value) {
    if (auto expression = FilenameTriggerExpression(name))
      AddRegex(*expression, std::move(value));
  }
  // A glob, or a literal path with everything below it.
  void AddPath(std::string_view path, T value) {
    if (auto expression = PathTriggerExpression(path))
      AddRegex(*expression, std::move(value));
  }

  void Compile() { patterns_.Compile(); }

  // Every value filed under an expression found in `path`, by expression.
  std::vector<const T*> Match(std::string_view path) const {
    std::vector<const T*> out;
    std::vector<int> positions;
    Match(path, out, positions);
    return out;
  }
  // The same into `out`, with `positions` as scratch; both keep their
  // storage across calls.
  void Match(std::string_view path, std::vector<const T*>& out,
             std::vector<int>& positions) const {
    out.clear();
    patterns_.Match(path, positions);
    for (int position : positions) {
      for (const T& value : map_[position]) out.push_back(&value);
    }
  }

  // One list of values per distinct expression, in order of first addition.
  const std::vector<std::vector<T>>& values() const { return map_; }

 private:
  PatternSet patterns_;
  std::vector<std::vector<T>> map_;
};

}  // namespace torvy::cli::lint
