/*
 * Edits YAML by parsing the text for positions, turning a node's line and column into indexes into
 * the split lines, changing those lines and joining them again. Adding runs from EditYamlSequence
 * through RewriteSequenceText to FindOrCreateSequence, which may itself extend the text; replacing
 * and removing locate entries with FindSequence and EndOfEntry. All three first call
 * ExpandFlowSequence so that entries sit on their own lines. Positions hold only for the text they
 * were parsed from, so the text is parsed after that expansion and again after each added key.
 */
#include "torvy/base/yaml/edit.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <utility>

#include "torvy/base/strings/strings.h"

namespace torvy::base {
namespace {

// Bounds both the same-line comment and the wrapped comment lines in AddCommentToKey, indentation
// included.
constexpr size_t kMaxLineLength = 100;

// Copies the pieces into strings, so the lines stay valid when a caller assigns a new value to the
// text they came from.
std::vector<std::string> SplitLines(std::string_view text) {
  const std::vector<std::string_view> lines = Split(text, '\n');
  return {lines.begin(), lines.end()};
}

std::string JoinLines(const std::vector<std::string>& lines) {
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Tabs do not count. A line of spaces alone yields its full length, which is why scans for a depth
// test IsBlank first.
int LeadingSpaces(std::string_view line) {
  const size_t n = line.find_first_not_of(' ');
  return static_cast<int>(n == std::string_view::npos ? line.size() : n);
}

bool IsBlank(std::string_view line) {
  return line.find_first_not_of(' ') == std::string_view::npos;
}

// A node without a recorded position counts as line 0, column 0.
int LineOf(const YAML::Node& node) { return std::max(node.Mark().line, 0); }
int ColumnOf(const YAML::Node& node) { return std::max(node.Mark().column, 0); }

// The key node of the first entry of `map` keyed `key`, if any.
std::optional<YAML::Node> FindKey(const YAML::Node& map,
                                  const std::string& key) {
  if (!map.IsMap()) return std::nullopt;
  for (const auto& pair : map) {
    if (pair.first.as<std::string>() == key) return pair.first;
  }
  return std::nullopt;
}

bool IsBlockMap(const YAML::Node& node) {
  return node.IsMap() && node.Style() != YAML::EmitterStyle::Flow;
}

// Deletes every occurrence of `from`. The search resumes at the same offset because the rest of
// the text has moved down to it. `from` must not be empty, since an empty string is found at any
// offset and the loop would not end.
void ReplaceAll(std::string& text, std::string_view from) {
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at)) {
    text.erase(at, from.size());
  }
}

spdlog::logger* Logger() { return spdlog::default_logger_raw(); }

std::string TrimSpaces(std::string_view text) {
  const size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(' ');
  return std::string(text.substr(start, end - start + 1));
}

// The entries of the flow sequence opening at `line[open]`, as written, and
// the index of its closing bracket; nothing when it does not close on the
// line or holds more than plain and quoted scalars.
std::optional<std::pair<std::vector<std::string>, size_t>> SplitFlowEntries(
    const std::string& line, size_t open) {
  std::vector<std::string> entries;
  std::string entry;
  char quote = 0;
  for (size_t i = open + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      entry += c;
      // A backslash in double quotes takes the next character with it, so \" does not end the
      // scalar. Single quotes need no such case: the doubled quote in 'it''s' closes and at once
      // reopens the quoted run, and the entry's text comes out unchanged.
      if (quote == '"' && c == '\\' && i + 1 < line.size()) {
        entry += line[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      entry += c;
    } else if (c == ',') {
      entries.push_back(TrimSpaces(entry));
      entry.clear();
    } else if (c == ']') {
      // A trailing comma leaves an empty last piece, which is dropped: [a, b,] has two entries.
      if (!TrimSpaces(entry).empty()) entries.push_back(TrimSpaces(entry));
      return std::make_pair(std::move(entries), i);
    } else if (c == '[' || c == '{' || c == '#') {
      return std::nullopt;
    } else {
      entry += c;
    }
  }
  return std::nullopt;
}

// `text` with the flow sequence of scalars at `path` ("key: [a, b]" on one
// line) written as a block sequence below its key, every entry as it was
// written, so that the line edits can take it; `text` itself when there is
// no such sequence.
std::string ExpandFlowSequence(std::string text, const YamlKeyPath& path) {
  YAML::Node current;
  try {
    current = YAML::Load(text);
  } catch (const YAML::Exception&) {
    // The edit itself reports what is wrong.
    return text;
  }
  std::optional<YAML::Node> key;
  // Each parent must be a block mapping, because a key inside {...} has no line of its own to put
  // entries under.
  for (const std::string& name : path) {
    if (!IsBlockMap(current)) return text;
    key = FindKey(current, name);
    if (!key) return text;
    current = std::as_const(current)[name];
  }
  if (!key || !current.IsSequence() || current.size() == 0 ||
      current.Style() != YAML::EmitterStyle::Flow) {
    return text;
  }
  for (const YAML::Node& entry : current) {
    if (!entry.IsScalar()) return text;
  }
  std::vector<std::string> lines = SplitLines(text);
  const size_t line = static_cast<size_t>(LineOf(current));
  // The list has to open on its key's line, since that single line is what gets replaced.
  if (line >= lines.size() || LineOf(*key) != LineOf(current)) return text;
  const std::string& written = lines[line];
  const size_t open = static_cast<size_t>(ColumnOf(current));
  if (open >= written.size() || written[open] != '[') return text;
  auto split = SplitFlowEntries(written, open);
  // The parser's count checks the hand-written split; if the two disagree, the text stays as it
  // is.
  if (!split || split->first.size() != current.size()) return text;
  // Only a comment may follow the closing bracket, and it stays on the key's line. For example
  // "enabled: [a, b] # note" becomes "enabled: # note", "  - a" and "  - b", with key column 0 and
  // a step of 2.
  const std::string rest = TrimSpaces(written.substr(split->second + 1));
  if (!rest.empty() && rest.front() != '#') return text;
  std::string head = written.substr(0, open);
  while (!head.empty() && head.back() == ' ') head.pop_back();
  const std::string indent(
      static_cast<size_t>(ColumnOf(*key) + DetectIndentStep(text)), ' ');
  std::vector<std::string> expanded = {rest.empty() ? head : head + " " + rest};
  for (const std::string& entry : split->first) {
    expanded.push_back(indent + "- " + entry);
  }
  // `written` refers into `lines`, so the head, the rest and the entries had to be copied out
  // before this erase.
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(line));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(line),
               expanded.begin(), expanded.end());
  return JoinLines(lines);
}

}  // namespace

int DetectIndentStep(std::string_view text) {
  const std::vector<std::string> lines = SplitLines(text);
  if (lines.size() < 2) return 2;
  const int base = IsBlank(lines[0]) ? 0 : LeadingSpaces(lines[0]);
  for (size_t i = 1; i < lines.size(); ++i) {
    if (IsBlank(lines[i])) continue;
    const int spaces = LeadingSpaces(lines[i]);
    if (spaces > base) return spaces - base;
  }
  return base != 0 ? base : 2;
}

std::optional<SequenceLocation> FindOrCreateSequence(std::string& text,
                                                     const YamlKeyPath& path) {
  // Each pass adds one missing key, so a sound edit needs at most one pass
  // per key; anything more is an edit that did not take.
  for (size_t pass = 0; pass <= path.size(); ++pass) {
    const YAML::Node root = YAML::Load(text);
    // An empty document parses as null and is accepted, so keys can be added to an empty text. Any
    // other root that is not a block mapping is refused.
    if (root.IsDefined() && !root.IsNull() && !IsBlockMap(root)) {
      return std::nullopt;
    }
    std::vector<std::string> lines = SplitLines(text);
    const int step = DetectIndentStep(text);
    int running_column = 0;
    int key_line = 0;
    YAML::Node current = root;
    bool changed = false;
    for (size_t i = 0; i < path.size(); ++i) {
      const std::string& key = path[i];
      const int level_line = LineOf(current);
      // A block mapping shows its children's column itself. Any other node below the root takes
      // the column computed one step deeper than its parent.
      const int level_column = IsBlockMap(current) || running_column == 0
                                   ? ColumnOf(current)
                                   : running_column;
      // Lookup through a const node reports a missing key as undefined instead of adding it to the
      // tree.
      const YAML::Node child = std::as_const(current)[key];
      if (!child.IsDefined()) {
        // A key can only go below a parent written as a block mapping on
        // lines of its own; `{}`, `~` or a scalar beside the key cannot
        // take one.
        if (i > 0 && !(IsBlockMap(current) ||
                       (current.IsNull() && level_line > key_line))) {
          return std::nullopt;
        }
        if (i == 0) {
          // A top-level key goes at the end of the text, so an unfinished last line is closed
          // first to keep the key from running into it.
          if (!text.empty() && text.back() != '\n') text += '\n';
          text += fmt::format("{}:\n", key);
        } else {
          // A nested key is inserted at the line where its parent's content starts, so it comes
          // before any siblings. For "lint:" with a step of 2, a missing "enabled" is written as "
          // enabled:".
          lines.insert(
              lines.begin() + std::min<size_t>(level_line, lines.size()),
              fmt::format("{}{}:", std::string(level_column, ' '), key));
          text = JoinLines(lines);
        }
        changed = true;
        break;
      }
      if (std::optional<YAML::Node> key_node = FindKey(current, key)) {
        key_line = LineOf(*key_node);
      }
      current = child;
      running_column = level_column + step;
    }
    // The insertion has made all positions stale, so the next pass parses the new text and walks
    // the path from the root again.
    if (changed) continue;

    const std::string& examined =
        lines[std::min<size_t>(key_line, lines.size() - 1)];
    if (current.IsScalar() || current.IsMap()) return std::nullopt;
    if (current.IsSequence() && current.size() == 0) {
      // The brackets must be on the key's own line, the only line edited here.
      if (examined.find("[]") == std::string::npos) return std::nullopt;
      std::string edited = examined;
      // The form with a leading space goes first, so "enabled: []" becomes "enabled:" without a
      // trailing space.
      ReplaceAll(edited, " []");
      ReplaceAll(edited, "[]");
      const int sequence_line = LineOf(current);
      lines[std::min<size_t>(key_line, lines.size() - 1)] = std::move(edited);
      text = JoinLines(lines);
      return SequenceLocation{YAML::Node(), sequence_line + 1, running_column};
    }
    // Flow-style lists are not edited.
    if (examined.find('[') != std::string::npos) return std::nullopt;
    // Reached by a flow list that opens on a line below its key, where the key's line holds no
    // bracket.
    if (current.Style() == YAML::EmitterStyle::Flow) return std::nullopt;
    // New entries take the existing entries' indentation, which may be the
    // key's own column.
    const size_t first = std::min<size_t>(LineOf(current), lines.size() - 1);
    // Not every author indents list entries below the key, so an existing list is measured; only a
    // key without a value falls back to the computed column.
    const int indent =
        current.IsSequence() ? LeadingSpaces(lines[first]) : running_column;
    return SequenceLocation{current, LineOf(current), indent};
  }
  return std::nullopt;
}

std::optional<std::string> RewriteSequenceText(
    std::string text, const YamlKeyPath& path,
    const std::vector<YAML::Node>& entries) {
  // Must run before the search below, which refuses flow lists that have entries.
  text = ExpandFlowSequence(std::move(text), path);
  std::optional<SequenceLocation> location = FindOrCreateSequence(text, path);
  if (!location) return std::nullopt;
  std::vector<std::string> lines = SplitLines(text);
  if (!entries.empty()) {
    YAML::Emitter emitter;
    emitter << YAML::BeginSeq;
    for (const YAML::Node& entry : entries) emitter << entry;
    emitter << YAML::EndSeq;
    const std::string indent(location->indent, ' ');
    size_t at = std::min<size_t>(location->line, lines.size());
    // An entry may be emitted as several lines. Each gets the same indentation, which keeps their
    // relative depth, and at++ keeps them in order.
    for (const std::string& line : SplitLines(emitter.c_str())) {
      lines.insert(lines.begin() + at++, fmt::format("{}{}", indent, line));
    }
  }
  return JoinLines(lines);
}

std::optional<std::string> EditYamlSequence(
    std::string text, const YamlKeyPath& path,
    const std::vector<std::string>& entries) {
  std::vector<YAML::Node> nodes;
  nodes.reserve(entries.size());
  // Each string becomes a scalar node, which leaves any quoting it needs to the emitter.
  for (const std::string& entry : entries) nodes.emplace_back(entry);
  return RewriteSequenceText(std::move(text), path, nodes);
}

// Keys are compared in document order and the first match is followed. Unlike FindOrCreateSequence
// it adds nothing: a missing key, a value that is no sequence and an empty sequence all give
// nothing.
std::optional<SequenceMatch> FindSequence(const YAML::Node& root,
                                          const YamlKeyPath& path) {
  YAML::Node current = root;
  std::optional<YAML::Node> key_node;
  for (const std::string& key : path) {
    bool found = false;
    // Iterating over a scalar or null yields no pairs, so a path that leads through one ends as
    // not found.
    for (const auto& pair : current) {
      if (pair.first.as<std::string>() == key) {
        key_node = pair.first;
        current = pair.second;
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  if (!current.IsSequence() || current.size() == 0) return std::nullopt;
  return SequenceMatch{current, key_node};
}

int EntryEndLine(const YAML::Node& entry,
                 const std::vector<std::string>& lines) {
  const int start = LineOf(entry);
  const int last = static_cast<int>(lines.size()) - 1;
  if (start >= last) return last;
  const int indent = LeadingSpaces(lines[start]);
  for (int k = start + 1; k <= last; ++k) {
    if (IsBlank(lines[k])) continue;
    if (LeadingSpaces(lines[k]) <= indent) return k;
  }
  return last;
}

namespace {

// The end line of entry `k`: the next entry's start, or EntryEndLine.
int EndOfEntry(const YAML::Node& sequence, size_t k,
               const std::vector<std::string>& lines) {
  // Comments and blank lines between two entries therefore count as part of the earlier one and go
  // with it when it is removed.
  if (k + 1 < sequence.size()) return LineOf(sequence[k + 1]);
  return EntryEndLine(sequence[k], lines);
}

}  // namespace

std::optional<std::string> ReplaceInSequence(
    std::string text, const YamlKeyPath& path,
    const std::function<bool(const YAML::Node&)>& predicate,
    const std::function<std::vector<std::string>(std::vector<std::string>)>&
        replace) {
  text = ExpandFlowSequence(std::move(text), path);
  const YAML::Node root = YAML::Load(text);
  const std::optional<SequenceMatch> match = FindSequence(root, path);
  if (!match) return std::nullopt;
  std::vector<std::string> lines = SplitLines(text);
  const YAML::Node& sequence = match->sequence;
  for (size_t k = 0; k < sequence.size(); ++k) {
    const YAML::Node entry = sequence[k];
    if (!predicate(entry)) continue;
    const int start = LineOf(entry);
    const int end = std::min(EndOfEntry(sequence, k, lines),
                             static_cast<int>(lines.size()) - 1);
    std::vector<std::string> block(lines.begin() + start,
                                   lines.begin() + end + 1);
    std::vector<std::string> replaced = replace(std::move(block));
    lines.erase(lines.begin() + start, lines.begin() + end + 1);
    lines.insert(lines.begin() + start, replaced.begin(), replaced.end());
    // Returning at once limits the edit to one entry and avoids using line positions that the
    // insertion may have shifted.
    return JoinLines(lines);
  }
  SPDLOG_LOGGER_CALL(Logger(), spdlog::level::debug,
                     "Did not find predicate entry in YAML");
  return std::nullopt;
}

std::optional<std::string> RemoveFromSequence(std::string text,
                                              const YamlKeyPath& path,
                                              const std::string& pattern,
                                              bool remove_key_if_last) {
  text = ExpandFlowSequence(std::move(text), path);
  const YAML::Node root = YAML::Load(text);
  const std::optional<SequenceMatch> match = FindSequence(root, path);
  if (!match) return std::nullopt;
  // Entries of a flow list share their line with the key and each other:
  // removing lines would take them all.
  if (match->sequence.Style() == YAML::EmitterStyle::Flow) return std::nullopt;
  // Quiet keeps RE2 from logging a malformed pattern; regex.ok() in the loop condition handles it.
  const RE2 regex(pattern, RE2::Quiet);
  std::vector<std::string> lines = SplitLines(text);
  const YAML::Node& sequence = match->sequence;
  // An invalid pattern matches nothing.
  for (size_t k = 0; regex.ok() && k < sequence.size(); ++k) {
    const YAML::Node entry = sequence[k];
    int start = LineOf(entry);
    if (start >= static_cast<int>(lines.size())) continue;
    const std::string& line = lines[start];
    const size_t column = std::min<size_t>(ColumnOf(entry), line.size());
    if (!RE2::FullMatch(std::string_view(line).substr(column), regex)) continue;
    const int end = EndOfEntry(sequence, k, lines);
    if (remove_key_if_last && sequence.size() == 1 && match->key) {
      // Moving the start up to the key also removes whatever lies between the key and its entry,
      // such as comment lines.
      start = LineOf(*match->key);
    }
    // The range is half-open, so line `end`, which starts whatever follows, stays. max() keeps the
    // range from running backwards.
    lines.erase(lines.begin() + start, lines.begin() + std::max(start, end));
    return JoinLines(lines);
  }
  SPDLOG_LOGGER_CALL(Logger(), spdlog::level::debug,
                     "Did not find '{}' entry in YAML", pattern);
  return std::nullopt;
}

std::optional<std::string> AddCommentToKey(std::string text,
                                           const YamlKeyPath& path,
                                           const std::string& comment,
                                           bool same_line) {
  if (path.empty()) return std::nullopt;
  const YAML::Node root = YAML::Load(text);
  std::vector<std::string> lines = SplitLines(text);
  const int step = DetectIndentStep(text);
  YAML::Node current = root;
  for (const std::string& key : path) {
    const YAML::Node child = std::as_const(current)[key];
    // Nothing is created here: a path with a missing key gives no result.
    if (!child.IsDefined()) return std::nullopt;
    current = child;
  }
  // The line above a value that starts on the line after its key is the
  // key's own line; a value on line 0 has none.
  const int target = LineOf(current) - 1;
  if (target < 0 || target >= static_cast<int>(lines.size())) {
    return std::nullopt;
  }
  if (same_line) {
    std::string joined = fmt::format("{} # {}", lines[target], comment);
    // A joined line that is too long falls through to the wrapped form below.
    if (joined.size() <= kMaxLineLength) {
      lines[target] = std::move(joined);
      return JoinLines(lines);
    }
  }
  // The indentation comes from the path's depth, not from the target line: two keys with a step of
  // 2 give "  # ".
  const std::string prefix =
      fmt::format("{}# ", std::string((path.size() - 1) * step, ' '));
  // The inner min() keeps the unsigned subtraction from wrapping when deep nesting makes the
  // prefix longer than the limit.
  const size_t width = kMaxLineLength - std::min(prefix.size(), kMaxLineLength);
  std::vector<std::string> wrapped;
  std::string current_line;
  size_t start = 0;
  // The <= lets the last word through; after it `start` is size() + 1 and the loop ends. An empty
  // comment passes once with an empty word and produces no line.
  while (start <= comment.size()) {
    size_t end = comment.find(' ', start);
    if (end == std::string::npos) end = comment.size();
    const std::string_view word(comment.data() + start, end - start);
    // The 1 is the joining space. With a four-character prefix the width is 96, so a line of 90
    // characters still takes a five-character word but not one of six.
    if (current_line.size() + 1 + word.size() > width) {
      wrapped.push_back(prefix + current_line);
      current_line.clear();
    }
    if (current_line.empty()) {
      current_line = word;
    } else {
      current_line += ' ';
      current_line += word;
    }
    start = end + 1;
  }
  if (!current_line.empty()) wrapped.push_back(prefix + current_line);
  // Inserting at `target` puts the comment lines directly above that line.
  lines.insert(lines.begin() + target, wrapped.begin(), wrapped.end());
  return JoinLines(lines);
}

std::string EntryPattern(std::string_view name) {
  // QuoteMeta keeps characters such as '.' literal, so the name "a.b" does not match an entry
  // "axb@1". The second alternative accepts the bare name, but not a longer name that starts with
  // it.
  return fmt::format("({0}@.*|{0}$)", RE2::QuoteMeta(name));
}

std::string VersionedEntryPattern(std::string_view name) {
  return fmt::format("{}@.*", RE2::QuoteMeta(name));
}

}  // namespace torvy::base
