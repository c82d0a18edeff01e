// git's ignore rules read by the program itself, for a directory that is
// not opened through libgit2: ".gitignore" files and ".git/info/exclude",
// each compiled into one RE2 set and cached per file. They answer as
// `git check-ignore` does.
#pragma once

#include <re2/set.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/source_control/rule_set_cache.h"

namespace torvy::cli::source_control {

// GitIgnoreFileReader
//
// Yields the patterns of one ignore file in order: comments and blank lines
// dropped, unescaped trailing spaces trimmed, leading spaces kept (as git
// does).
class GitIgnoreFileReader {
 public:
  explicit GitIgnoreFileReader(std::string_view text);

  std::optional<std::string> Next();

 private:
  std::string_view rest_;
};

struct GitIgnoreRule {
  // "!pattern": re-includes what it matches.
  bool negated = false;
  // "pattern/": matches directories only.
  bool directory_only = false;
};

// GitIgnoreSet
//
// The compiled rules of one ignore file; immutable once built.
class GitIgnoreSet {
 public:
  // Reads `file`, whose rules apply below `directory` (both absolute, below
  // `root`). Throws ErrnoException when the file cannot be read and
  // std::runtime_error "Unable to compile re2 set".
  GitIgnoreSet(const base::AbsolutePath& root,
               const std::filesystem::path& directory,
               const std::filesystem::path& file);
  // The same from the text of a file.
  GitIgnoreSet(base::RelativePath directory, std::string_view text);

  // Match()
  //
  // The last rule of the file that matches `relative` (a path relative to
  // this set's directory), or nothing: in git the last matching line wins.
  std::optional<GitIgnoreRule> Match(std::string_view relative,
                                     bool is_directory) const;

  const base::RelativePath& directory() const { return directory_; }
  // The number of components of the directory; the root has 0.
  int depth() const { return depth_; }

 private:
  void Build(std::string_view text);
  void AddPattern(std::string_view pattern);

  base::RelativePath directory_;
  int depth_ = 0;
  RE2::Set set_;
  // Element i describes the expression with index i.
  std::vector<GitIgnoreRule> rules_;
};

using IgnoreSetCache = RuleSetCache<GitIgnoreSet>;
using IgnoreSets = std::vector<std::shared_ptr<const GitIgnoreSet>>;

// The cached set of `file` (rules for `directory`), or null when the file
// does not exist.
std::shared_ptr<const GitIgnoreSet> GetOrLoadIgnoreSet(
    IgnoreSetCache& cache, const std::filesystem::path& directory,
    const std::filesystem::path& file);

// The set of `directory`'s own ".gitignore", or null.
std::shared_ptr<const GitIgnoreSet> LoadDirIgnoreSet(
    IgnoreSetCache& cache, const base::AbsolutePath& directory);

// LoadIgnoreSets()
//
// The sets that can apply to `path`: the ".gitignore" of `path` itself and
// of each parent directory up to the root, then ".git/info/exclude".
IgnoreSets LoadIgnoreSets(IgnoreSetCache& cache,
                          const base::RelativePath& path);

// IsIgnoredByRules()
//
// Whether git ignores `path` under `sets`. A set applies to the paths below
// its directory; the deepest set with a matching rule decides, and among
// sets of one directory the earlier in the list. With `check_parents`, a
// path inside an ignored directory is ignored whatever its own rules say.
// Any path with a ".git" component is ignored.
bool IsIgnoredByRules(const IgnoreSets& sets, const base::RelativePath& path,
                      bool is_directory, bool check_parents);

// LoadIgnoreSets(), then IsIgnoredByRules() with the parent check.
bool IsIgnoredFromFiles(IgnoreSetCache& cache, const base::RelativePath& path,
                        bool is_directory);

}  // namespace torvy::cli::source_control
