// git's attribute rules read by the program itself, for a directory that is
// not opened through libgit2: ".gitattributes" files and
// ".git/info/attributes", each compiled into one RE2 set and cached per
// file. They answer as `git check-attr` does; only "filter" (LFS) is asked.
#pragma once

#include <re2/set.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/source_control/attribute_value.h"
#include "torvy/cli/source_control/rule_set_cache.h"

namespace torvy::cli::source_control {

struct GitAttribute {
  std::string name;
  AttributeValue value;

  friend bool operator==(const GitAttribute&, const GitAttribute&) = default;
};

struct GitAttributesLine {
  // The glob, C-style quotes already removed; for a macro, its name.
  std::string pattern;
  std::vector<GitAttribute> attributes;
  // "[attr]name attributes...": a macro definition, not a rule.
  bool macro = false;
};

// GitAttributesFileReader
//
// Yields the rules and macro definitions of one attribute file in order,
// dropping what git drops: comments, blank lines, lines with an invalid
// attribute or macro name, and negated patterns.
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

  // MatchingRules()
  //
  // The indexes into attributes_list() of the rules that match `relative`
  // (a path relative to this set's directory), the last rule first, as git
  // weighs them.
  std::vector<int> MatchingRules(std::string_view relative) const;

  const base::RelativePath& directory() const { return directory_; }
  const std::vector<std::vector<GitAttribute>>& attributes_list() const {
    return attributes_list_;
  }
  // The macros the file defines, by name, the last definition of each. As in
  // git, only a file of the top directory may define them.
  const std::map<std::string, std::vector<GitAttribute>, std::less<>>& macros()
      const {
    return macros_;
  }

 private:
  void Build(std::string_view text);

  base::RelativePath directory_;
  RE2::Set set_;
  // Element i holds the attributes of the expression with index i.
  std::vector<std::vector<GitAttribute>> attributes_list_;
  std::map<std::string, std::vector<GitAttribute>, std::less<>> macros_;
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

// GetAttribute()
//
// The attribute `name` of `path` as git gives it: matching rules are weighed
// strongest set first and, within a set, the last rule and its last
// attribute first; the first that mentions `name` decides. An attribute set
// to true that names a macro gives the macro's attributes at that point
// (the strongest top-level definition of the macro counts). As in git, a
// rule that matches a directory does not give its attributes to the files
// inside.
AttributeValue GetAttribute(const AttributesSets& sets,
                            const base::RelativePath& path,
                            std::string_view name);

// GetAttribute() of "filter".
AttributeValue GetFilterAttribute(const AttributesSets& sets,
                                  const base::RelativePath& path);

// GetGitAttributes()
//
// Every specified value of "filter" in every rule and macro of `sets` (to
// tell whether LFS is used anywhere). The pointers live as long as the sets.
std::vector<const AttributeValue*> GetGitAttributes(const AttributesSets& sets);

}  // namespace torvy::cli::source_control
