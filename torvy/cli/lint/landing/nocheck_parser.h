// Ignore directives: torvy-ignore, torvy-ignore-all and torvy-ignore-begin /
// torvy-ignore-end in source comments, parsed once per file into the entries
// they declare, the (line, linter, issue) keys each entry governs, and the
// meta issues the directives themselves earn. Applying the record to findings
// is the result collection's job, not this file's.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvy/cli/lint/results/diagnostic.h"

namespace torvy::cli::lint {

struct CommentFormat;

// What the session tells the parser.
struct NoCheckContext {
  // Every known linter name, true when the linter is enabled.
  absl::flat_hash_map<std::string, bool> linters;
  // Every configured comment format; all of them apply to every file.
  absl::flat_hash_map<std::string, const CommentFormat*> comment_formats;
  // All of the above as one text (NoCheckFingerprint). When set, parsed files
  // are remembered across lint runs of the process for contexts with the
  // same fingerprint; empty, every file is read and parsed.
  std::string fingerprint;
};

// NoCheckFingerprint()
//
// The linters and comment formats of `context` as one text that two
// contexts share exactly when they parse every file alike.
std::string NoCheckFingerprint(const NoCheckContext& context);

enum class NoCheckScope : int32_t {
  kFile = 1,           // torvy-ignore-all
  kBlock = 2,          // torvy-ignore-begin ... torvy-ignore-end
  kPrecedingLine = 3,  // torvy-ignore on a line of its own
  kEndOfLine = 4,      // torvy-ignore behind code
};

// One accepted token of one directive. Lines are 1-based; 0 means unused.
struct NoCheckEntry {
  std::string linter;
  // Empty when the token names the whole linter.
  std::string issue;
  NoCheckScope scope = NoCheckScope::kFile;
  // kEndOfLine: the directive's line.
  uint64_t line = 0;
  // kBlock and kPrecedingLine: first covered line and one past the last.
  uint64_t begin_line = 0;
  uint64_t end_line = 0;
  // The keyword's position; for a block, the begin's.
  uint64_t directive_line = 0;
  uint64_t directive_column = 0;

  friend bool operator==(const NoCheckEntry&, const NoCheckEntry&) = default;

  template <typename H>
  friend H AbslHashValue(H h, const NoCheckEntry& e) {
    return H::combine(std::move(h), e.linter, e.issue, e.scope, e.line,
                      e.begin_line, e.end_line, e.directive_line,
                      e.directive_column);
  }
};

// The part of an entry that applying it to findings changes.
struct NoCheckUsage {
  bool used = false;
  // kPrecedingLine: the line of the first finding it suppressed; from then on
  // it suppresses that line only.
  uint64_t used_line = 0;
};

// A covered (line, linter, issue); the views point into an entry of the
// record that holds the key.
struct NoCheckKey {
  uint64_t line = 0;
  std::string_view linter;
  std::string_view issue;

  friend bool operator==(const NoCheckKey&, const NoCheckKey&) = default;

  template <typename H>
  friend H AbslHashValue(H h, const NoCheckKey& k) {
    return H::combine(std::move(h), k.line, k.linter, k.issue);
  }
};

// The name under which the program publishes its own findings.
inline constexpr std::string_view kTorvyLinter = "torvy";

// The ignore directives of one file.
class FileNoCheck {
 public:
  using Entries = absl::node_hash_map<NoCheckEntry, NoCheckUsage>;
  using Keys = absl::flat_hash_map<NoCheckKey, const NoCheckEntry*>;
  // Findings about the directives themselves (meta issues), published later
  // as findings of the built-in linter "torvy".
  using IssuesByLine = absl::flat_hash_map<uint64_t, std::vector<Diagnostic>>;

  FileNoCheck() = default;
  // A copy's keys point into its own entries, so it may outlive the original.
  FileNoCheck(const FileNoCheck& other);
  FileNoCheck& operator=(const FileNoCheck& other);
  // Moving keeps the entries' nodes, so the keys stay valid.
  FileNoCheck(FileNoCheck&&) noexcept = default;
  FileNoCheck& operator=(FileNoCheck&&) noexcept = default;

  // FromSrc()
  //
  // Parses the whole `text` of the file at `path`. Never throws on a bad
  // directive: each problem becomes a meta issue and parsing goes on.
  static FileNoCheck FromSrc(const std::string& path, std::string_view text,
                             const NoCheckContext& context);

  // The entry that governs `key`, or nullptr.
  const NoCheckEntry* FindKey(const NoCheckKey& key) const;
  // The same; throws std::out_of_range when no entry governs `key`.
  const NoCheckEntry& KeyAt(const NoCheckKey& key) const;

  // The stored entry equal to `entry` in all fields, with its usage.
  Entries::value_type* FindEntry(const NoCheckEntry& entry);
  const Entries::value_type* FindEntry(const NoCheckEntry& entry) const;

  const std::string& path() const { return path_; }
  Entries& nochecks() { return nochecks_; }
  const Entries& nochecks() const { return nochecks_; }
  const Keys& nocheck_keys() const { return nocheck_keys_; }
  IssuesByLine& issues_by_line() { return issues_by_line_; }
  const IssuesByLine& issues_by_line() const { return issues_by_line_; }
  // Filled by the result filtering with the linters that looked at the file.
  absl::flat_hash_set<std::string>& covering_linters() {
    return covering_linters_;
  }
  const absl::flat_hash_set<std::string>& covering_linters() const {
    return covering_linters_;
  }

 private:
  friend class NoCheckParser;

  std::string path_;
  // Node-based: the keys hold pointers to and views into the entries.
  Entries nochecks_;
  Keys nocheck_keys_;
  IssuesByLine issues_by_line_;
  absl::flat_hash_set<std::string> covering_linters_;
};

// The directive keyword and argument list of `entry` as a user writes it,
// e.g. "torvy-ignore-begin(a/b)".
std::string NoCheckLabel(const NoCheckEntry& entry);

// RemoveMetaIssues
//
// Lets a directive that names the linter "torvy" silence the meta issues of
// a line: called with a line, removes that line's meta issues whose code is
// the entry's issue (all of them for an empty issue), sets `removed` when it
// removed any and says whether it did. `removed` is never reset. The entry
// is copied, so a temporary one may be passed.
class RemoveMetaIssues {
 public:
  RemoveMetaIssues(FileNoCheck& file, NoCheckEntry entry, bool& removed)
      : file_(file), entry_(std::move(entry)), removed_(removed) {}

  bool operator()(uint64_t line);

 private:
  FileNoCheck& file_;
  NoCheckEntry entry_;
  bool& removed_;
};

}  // namespace torvy::cli::lint
