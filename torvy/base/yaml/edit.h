// Line edits of YAML text: the configuration file is changed without being
// emitted anew, so its comments, blank lines, key order, quoting and
// indentation survive. The text is parsed only to learn where things are;
// every line that is not added, replaced or removed stays byte for byte.
//
// Each operation returns the new text, or nothing when the edit does not
// apply. Text that is not valid YAML raises the YAML library's error.
#pragma once

#include <yaml-cpp/node/node.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvy::base {

// Mapping keys from the document root, e.g. {"lint", "enabled"}.
using YamlKeyPath = std::vector<std::string>;

// Where new entries of a sequence go.
struct SequenceLocation {
  YAML::Node sequence;
  // Line index at which new entries are inserted.
  int line = 0;
  // Indentation of new entries, in spaces.
  int indent = 0;
};

// A non-empty sequence found at a key path.
struct SequenceMatch {
  YAML::Node sequence;
  // The node of the path's last key, when the path has one.
  std::optional<YAML::Node> key;
};

// Adds `entries` as scalars to the sequence at `path`, creating missing
// keys.
std::optional<std::string> EditYamlSequence(
    std::string text, const YamlKeyPath& path,
    const std::vector<std::string>& entries);

// Adds `entries` to the sequence at `path`, creating missing keys; new
// entries go before the existing ones. An empty list still creates the keys.
// A flow-style list of scalars on its key's line ("enabled: [a, b]") is
// first written as a block list with the same entries; other flow-style
// lists are not edited. So too for the edits below.
std::optional<std::string> RewriteSequenceText(
    std::string text, const YamlKeyPath& path,
    const std::vector<YAML::Node>& entries);

// Hands the lines of the first entry that `predicate` accepts to `replace`
// and puts the returned lines in their place. The lines handed over end with
// the line that ends the entry (the next entry's first line, the next line
// indented no deeper, or the last line), which `replace` passes through.
std::optional<std::string> ReplaceInSequence(
    std::string text, const YamlKeyPath& path,
    const std::function<bool(const YAML::Node&)>& predicate,
    const std::function<std::vector<std::string>(std::vector<std::string>)>&
        replace);

// Removes the first entry whose text, from its first character to the end
// of its line, fully matches the RE2 `pattern`. With `remove_key_if_last`,
// removing a sequence's only entry removes its key line too. Build patterns
// with EntryPattern() or VersionedEntryPattern() so names stay literal.
std::optional<std::string> RemoveFromSequence(std::string text,
                                              const YamlKeyPath& path,
                                              const std::string& pattern,
                                              bool remove_key_if_last);

// Attaches `comment` to the path's last key: on the key's own line when
// `same_line` and it fits in 100 characters, else as wrapped "# " lines
// above it.
std::optional<std::string> AddCommentToKey(std::string text,
                                           const YamlKeyPath& path,
                                           const std::string& comment,
                                           bool same_line);

// A pattern matching the entry `name` with any version ("name@1.2"), or the
// bare name with nothing after it; `name` is matched literally.
std::string EntryPattern(std::string_view name);

// A pattern matching the entry `name` with any version; `name` is matched
// literally.
std::string VersionedEntryPattern(std::string_view name);

// Internal steps, exposed for tests.

// Finds the sequence at `path`, adding missing keys to `text`.
std::optional<SequenceLocation> FindOrCreateSequence(std::string& text,
                                                     const YamlKeyPath& path);
// Finds the non-empty sequence at `path` of a parsed document.
std::optional<SequenceMatch> FindSequence(const YAML::Node& root,
                                          const YamlKeyPath& path);
// The number of spaces per nesting level that `text` uses.
int DetectIndentStep(std::string_view text);
// The index of the line that ends `entry`.
int EntryEndLine(const YAML::Node& entry,
                 const std::vector<std::string>& lines);

}  // namespace torvy::base
