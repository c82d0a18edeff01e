// git's attribute rules read by the program itself, for a directory that is
// not opened through libgit2: ".gitattributes" files and
// ".git/info/attributes", each compiled into one RE2 set and cached per
// file. They answer as `git check-attr` does; only "filter" (LFS) is asked.
#pragma once

#include <re2/set.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/source_control/rule_set_cache.h"

namespace torvy::cli::source_control {

// Empty: unspecified ("!name"); true: set ("name"); false: unset ("-name");
// a string: "name=value".
using AttributeValue = std::optional<std::variant<bool, std::string>>;

struct GitAttribute {
  std::string name;
  AttributeValue value;

  friend bool operator==(const GitAttribute&, const GitAttribute&) = default;
};

struct GitAttributesLine {
  // The glob, C-style quotes already removed.
  std::string pattern;
  std::vector<GitAttribute> attributes;
};

// GitAttributesFileReader
//
// Yields the rules of one attribute file in order, dropping what git drops:
// comments, blank lines, lines with an invalid attribute name, negated
// patterns and macro definitions (macros are not expanded).
class GitAttributesFileReader {
 public:
  explicit GitAttributesFileReader(std::string_view text) : rest_(text) {}

  // The next rule, or nothing at the end of the text.
  std::optional<GitAttributesLine> Next();

 private:
  std::string_view rest_;
};

// GitAttributesSet
//
// The compiled rules of one attribute file; immutable once built.
class GitAttributesSet {
 public:
  // Reads `file`, whose rules apply below `directory` (both absolute, below
  // `root`). Throws std::runtime_error when the rules cannot be compiled and
  // ErrnoException when the file cannot be read.
  GitAttributesSet(const base::AbsolutePath& root,
                   const std::filesystem::path& directory,
                   const std::filesystem::path& file);
  // The same from the text of a file.
  GitAttributesSet(base::RelativePath directory, std::string_view text);

  // Find()
  //
  // The attribute `name` as the last matching rule that mentions it gives
  // it, for `relative` (a path relative to this set's directory); null when
  // no rule does.
  const GitAttribute* Find(std::string_view relative,
                           std::string_view name) const;

  const base::RelativePath& directory() const { return directory_; }
  const std::vector<std::vector<GitAttribute>>& attributes_list() const {
    return attributes_list_;
  }

 private:
  void Build(std::string_view text);

  base::RelativePath directory_;
  RE2::Set set_;
  // Element i holds the attributes of the expression with index i.
  std::vector<std::vector<GitAttribute>> attributes_list_;
};

using AttributesSetCache = RuleSetCache<GitAttributesSet>;
// Attribute sets in order of precedence, the strongest first.
using AttributesSets = std::vector<std::shared_ptr<const GitAttributesSet>>;

// The cached set of `file` (rules for `directory`), or null when the file
// does not exist.
std::shared_ptr<const GitAttributesSet> GetOrLoadAttributesSet(
    AttributesSetCache& cache, const std::filesystem::path& directory,
    const std::filesystem::path& file);

// The set of ".git/info/attributes", when that file exists.
AttributesSets LoadInfoAttributes(AttributesSetCache& cache);

// LoadGitAttributes()
//
// The sets that can apply to `path`, strongest first: ".git/info/attributes",
// then the ".gitattributes" of each directory from `path` up to the root.
AttributesSets LoadGitAttributes(AttributesSetCache& cache,
                                 const base::RelativePath& path);

// GetFilterAttribute()
//
// The attribute "filter" of `path`: the strongest set with a matching rule
// that mentions it decides. As in git, a rule that matches a directory does
// not give its attributes to the files inside.
AttributeValue GetFilterAttribute(const AttributesSets& sets,
                                  const base::RelativePath& path);

// GetGitAttributes()
//
// Every specified value of "filter" in every rule of `sets` (to tell whether
// LFS is used anywhere). The pointers live as long as the sets.
std::vector<const AttributeValue*> GetGitAttributes(const AttributesSets& sets);

}  // namespace torvy::cli::source_control
