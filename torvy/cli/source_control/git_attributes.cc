/*
 * Reads git attribute files into compiled rule sets and answers which value an attribute has for a
 * path. The line reader turns text into rules and macros, and building a set adds each rule's
 * expression to one RE2 set under an index shared with its attribute list. The loading functions
 * collect the cached sets from strongest to weakest, and the lookup relies on that order: it asks
 * each set for its matching rules, last first, and stops at the first mention of the attribute. A
 * single lookup remembers the names already met across all the sets.
 */
#include "torvy/cli/source_control/git_attributes.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/cli/source_control/rule_text.h"

namespace torvy::cli::source_control {
namespace {

// The carriage return counts as a blank, so a CRLF ending never becomes part of the last
// attribute's value.
constexpr std::string_view kBlank = " \t\r\n";
// git ignores longer lines of an attribute file.
constexpr size_t kMaxLineLength = 2048;
constexpr std::string_view kMacroPrefix = "[attr]";

// Used for attribute and macro names alike. A leading "-" is refused even though "-" is allowed
// later on, so "--text" is invalid once its first "-" has been taken as the unset mark.
bool IsValidAttributeName(std::string_view name) {
  if (name.empty() || name.front() == '-') {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c == '-' || c == '.' || c == '_' ||
           std::isalnum(static_cast<unsigned char>(c));
  });
}

// Returns the text's size, not npos, when only blanks remain, so callers can compare the result
// with the size or pass it to substr.
size_t SkipBlanks(std::string_view text, size_t position) {
  const size_t next = text.find_first_not_of(kBlank, position);
  return next == std::string_view::npos ? text.size() : next;
}

size_t FindBlank(std::string_view text, size_t position) {
  const size_t next = text.find_first_of(kBlank, position);
  return next == std::string_view::npos ? text.size() : next;
}

// Removes git's C-style quoting from a pattern that starts with '"'. Sets
// `end` past the closing quote; false when the quoting is malformed.
bool UnquoteCStyle(std::string_view text, std::string& out, size_t& end) {
  out.clear();
  // Starts at 1 to step over the opening quote. Running out of text without a closing quote ends
  // in the false at the bottom.
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      end = i + 1;
      return true;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == text.size()) {
      return false;
    }
    c = text[i];
    switch (c) {
      case '\\':
      case '"':
        out += c;
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      default: {
        // Three octal digits, the first at most 3.
        if (c < '0' || c > '3' || i + 2 >= text.size()) {
          return false;
        }
        // The limit of 3 on the first digit keeps the value within one byte: "\303" gives 3, then
        // 24, then 195, and "\377" gives 255.
        int value = c - '0';
        for (int k = 1; k <= 2; ++k) {
          const char digit = text[i + k];
          if (digit < '0' || digit > '7') {
            return false;
          }
          value = value * 8 + (digit - '0');
        }
        out += static_cast<char>(value);
        // Leaves i on the last digit; the loop's own increment then moves past it.
        i += 2;
      }
    }
  }
  return false;
}

// Parses the attributes of one line; false when git would drop the line.
bool ParseAttributes(std::string_view states,
                     std::vector<GitAttribute>& attributes) {
  size_t position = SkipBlanks(states, 0);
  while (position < states.size()) {
    const size_t end = FindBlank(states, position);
    std::string_view token = states.substr(position, end - position);
    const size_t equals = token.find('=');
    std::string_view name = token.substr(0, equals);
    GitAttribute attribute;
    // With a leading "-" or "!" any "=value" part is ignored: "-text=x" just unsets "text". For
    // "!" the value stays empty, which means unspecified.
    if (name.starts_with('-') || name.starts_with('!')) {
      if (name.front() == '-') {
        attribute.value = false;
      }
      name.remove_prefix(1);
    } else if (equals == std::string_view::npos) {
      attribute.value = true;
    } else {
      attribute.value = std::string(token.substr(equals + 1));
    }
    if (!IsValidAttributeName(name)) {
      // One bad name drops the whole line, including the attributes already parsed from it.
      return false;
    }
    attribute.name = std::string(name);
    attributes.push_back(std::move(attribute));
    position = SkipBlanks(states, end);
  }
  return true;
}

}  // namespace

// Each pass takes one line off rest_ and builds a fresh result, so a skipped line leaves nothing
// behind. The result owns its strings and does not depend on the text.
std::optional<GitAttributesLine> GitAttributesFileReader::Next() {
  while (!rest_.empty()) {
    const std::string_view line = internal::TakeLine(rest_);
    const size_t start = SkipBlanks(line, 0);
    if (start == line.size() || line[start] == '#' ||
        line.size() >= kMaxLineLength) {
      continue;
    }
    const std::string_view text = line.substr(start);
    GitAttributesLine result;
    size_t pattern_end = 0;
    // If the quoting is malformed, the pattern is taken as plain text up to the first blank, quote
    // included, replacing whatever was unquoted so far.
    if (!(text.front() == '"' &&
          UnquoteCStyle(text, result.pattern, pattern_end))) {
      pattern_end = FindBlank(text, 0);
      result.pattern = std::string(text.substr(0, pattern_end));
    }
    // "[attr]" alone is a pattern.
    if (result.pattern.size() > kMacroPrefix.size() &&
        result.pattern.starts_with(kMacroPrefix)) {
      result.pattern.erase(0, kMacroPrefix.size());
      result.macro = true;
      if (!IsValidAttributeName(result.pattern)) {
        continue;
      }
    }
    if (!ParseAttributes(text.substr(pattern_end), result.attributes)) {
      continue;
    }
    // A macro is returned even without attributes, whereas a rule without any is dropped below.
    if (result.macro) {
      return result;
    }
    // git refuses negated patterns in attribute files.
    if (result.pattern.starts_with('!') || result.attributes.empty()) {
      continue;
    }
    return result;
  }
  return std::nullopt;
}

GitAttributesSet::GitAttributesSet(const base::AbsolutePath& root,
                                   const std::filesystem::path& directory,
                                   const std::filesystem::path& file)
    : directory_(base::MakeRelativePath(directory, root)),
      set_(internal::GitPatternOptions(), RE2::UNANCHORED) {
  base::File stream = base::File::Open(file, O_RDONLY, "rb");
  Build(stream.ReadRemaining());
}

GitAttributesSet::GitAttributesSet(base::RelativePath directory,
                                   std::string_view text)
    : directory_(std::move(directory)),
      set_(internal::GitPatternOptions(), RE2::UNANCHORED) {
  Build(text);
}

void GitAttributesSet::Build(std::string_view text) {
  GitAttributesFileReader reader(internal::SkipByteOrderMark(text));
  while (std::optional<GitAttributesLine> line = reader.Next()) {
    if (line->macro) {
      // git refuses macros in the files of subdirectories.
      if (directory_.string() == ".") {
        // Assignment replaces an earlier definition in the same file, so the last one counts.
        macros_[line->pattern] = std::move(line->attributes);
      }
      continue;
    }
    // A trailing "/" makes a directory-only pattern, which never matches a
    // file's attributes (this includes the pattern "/").
    if (line->pattern.ends_with('/')) {
      continue;
    }
    const std::optional<std::string> regex =
        internal::GitPatternToRegex(line->pattern);
    if (!regex) {
      continue;
    }
    std::string error;
    const int id = set_.Add(*regex, &error);
    if (id < 0) {
      throw std::runtime_error(fmt::format("Cannot compile regex {}", *regex));
    }
    // Rules skipped above never reach Add, so indexes stay dense and equal to positions in
    // attributes_list_. MatchingRules() results are used as indexes into that list.
    POSTCONDITION(static_cast<std::size_t>(id) == attributes_list_.size());
    attributes_list_.push_back(std::move(line->attributes));
  }
  // RE2 needs the set compiled after the last Add and before the first Match.
  if (!set_.Compile()) {
    throw std::runtime_error("Unable to compile re2 set");
  }
}

std::vector<int> GitAttributesSet::MatchingRules(
    std::string_view relative) const {
  std::vector<int> matches;
  // A file with only macros or dropped lines has no expressions to match, so the set is not asked.
  if (attributes_list_.empty() || !set_.Match(relative, &matches)) {
    return {};
  }
  // RE2 promises no order for the matches. Sorting downwards puts later rules first: matches 0 and
  // 2 come back as 2, 0.
  std::sort(matches.begin(), matches.end(), std::greater<>());
  return matches;
}

std::shared_ptr<const GitAttributesSet> GetOrLoadAttributesSet(
    AttributesSetCache& cache, const std::filesystem::path& directory,
    const std::filesystem::path& file) {
  return cache.GetOrLoad(directory, file);
}

AttributesSets LoadInfoAttributes(AttributesSetCache& cache) {
  const base::AbsolutePath& root = cache.root();
  // The file lies in ".git/info", but its rules apply from the root, hence the root as directory.
  if (auto set = GetOrLoadAttributesSet(
          cache, root.path(), (root / ".git/info/attributes").path())) {
    return {std::move(set)};
  }
  return {};
}

AttributesSets LoadGitAttributes(AttributesSetCache& cache,
                                 const base::RelativePath& path) {
  AttributesSets sets = LoadInfoAttributes(cache);
  const base::AbsolutePath& root = cache.root();
  // Starts at the path itself, then climbs. For "a/b.bin" it tries "a/b.bin", "a" and the root,
  // skipping those without a file; the root is loaded before the loop ends.
  base::AbsolutePath directory = root / path;
  while (true) {
    if (auto set = GetOrLoadAttributesSet(
            cache, directory.path(), (directory / ".gitattributes").path())) {
      sets.push_back(std::move(set));
    }
    if (directory == root) {
      break;
    }
    directory = base::AbsolutePath(directory.path().parent_path());
  }
  return sets;
}

namespace {

// Weighs attributes as git fills them: each name takes the first value it
// meets, and a macro set to true brings its own attributes in at once.
class AttributeLookup {
 public:
  // Keeps views and pointers into the sets and a view of the name, so both must outlive the
  // lookup. Sets arrive strongest first and emplace never overwrites.
  AttributeLookup(const AttributesSets& sets, std::string_view name)
      : name_(name) {
    for (const auto& set : sets) {
      for (const auto& [macro, attributes] : set->macros()) {
        macros_.emplace(macro, &attributes);  // the strongest stays
      }
    }
  }

  // True once `name` got its value from `attributes`.
  bool Fill(const std::vector<GitAttribute>& attributes) {
    // Goes backwards because the last attribute on a line wins. With "[attr]big -text filter=lfs"
    // and the rule "*.bin big", asking for "filter" meets "big", expands it and finds "lfs".
    for (auto it = attributes.rbegin(); it != attributes.rend(); ++it) {
      if (!seen_.insert(it->name).second) {
        continue;
      }
      if (it->name == name_) {
        // An unspecified value ("!filter") also ends the search, so weaker rules cannot supply
        // one.
        value_ = it->value;
        return true;
      }
      const bool* set = it->value ? std::get_if<bool>(&*it->value) : nullptr;
      if (set != nullptr && *set) {
        // Each macro expands once at most: its name is seen from now on.
        if (auto macro = macros_.find(it->name);
            macro != macros_.end() && Fill(*macro->second)) {
          return true;
        }
      }
    }
    return false;
  }

  const AttributeValue& value() const { return value_; }

 private:
  std::string_view name_;
  std::map<std::string_view, const std::vector<GitAttribute>*> macros_;
  // Kept between calls of Fill(), so a name met in a stronger rule hides it in every later one.
  std::set<std::string, std::less<>> seen_;
  AttributeValue value_;
};

}  // namespace

AttributeValue GetAttribute(const AttributesSets& sets,
                            const base::RelativePath& path,
                            std::string_view name) {
  AttributeLookup lookup(sets, name);
  for (const auto& set : sets) {
    std::string_view relative;
    if (!IsStrictlyBelow(path, set->directory(), relative)) {
      continue;
    }
    for (const int id : set->MatchingRules(relative)) {
      if (lookup.Fill(set->attributes_list()[id])) {
        return lookup.value();
      }
    }
  }
  return std::nullopt;
}

AttributeValue GetFilterAttribute(const AttributesSets& sets,
                                  const base::RelativePath& path) {
  return GetAttribute(sets, path, "filter");
}

std::vector<const AttributeValue*> GetGitAttributes(
    const AttributesSets& sets) {
  std::vector<const AttributeValue*> values;
  const auto add = [&values](const std::vector<GitAttribute>& attributes) {
    for (const GitAttribute& attribute : attributes) {
      // Keeps "-filter" as false but leaves out "!filter", which has no value.
      if (attribute.name == "filter" && attribute.value.has_value()) {
        values.push_back(&attribute.value);
      }
    }
  };
  for (const auto& set : sets) {
    for (const auto& attributes : set->attributes_list()) {
      add(attributes);
    }
    for (const auto& [name, attributes] : set->macros()) {
      add(attributes);
    }
  }
  return values;
}

}  // namespace torvy::cli::source_control
