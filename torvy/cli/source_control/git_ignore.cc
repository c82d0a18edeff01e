/*
 * Decides whether git would ignore a path by reading the rule files from disk. A GitIgnoreSet
 * takes the lines GitIgnoreFileReader yields, compiles them into one RE2 set and keeps the flags
 * of each rule under the index of its expression. LoadIgnoreSets() collects the sets from the path
 * itself up to the root, and IsIgnoredByRules() asks them, with the parent check starting at the
 * outermost ancestor. Rules are added and compiled inside the constructors, so Match() only meets
 * finished sets.
 */
#include "torvy/cli/source_control/git_ignore.h"

#include <fcntl.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "torvy/base/files/file.h"
#include "torvy/cli/source_control/rule_text.h"

namespace torvy::cli::source_control {
namespace {

// Drops trailing spaces that no backslash escapes.
std::string_view TrimTrailingSpaces(std::string_view line) {
  // Start of the run of spaces that reaches the end of the line, or npos, with which substr()
  // keeps the whole line. For "trail.txt" and three spaces it ends as 9, and 9 characters are
  // kept.
  size_t last_space = std::string_view::npos;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (last_space == std::string_view::npos) {
        last_space = i;
      }
    } else {
      if (line[i] == '\\') {
        ++i;  // an escaped character, a space included, stays
      }
      last_space = std::string_view::npos;
    }
  }
  return line.substr(0, last_space);
}

// Compares whole components: "a/.git/HEAD" has one from 2 to 6 and counts, while ".gitignore" does
// not.
bool HasGitComponent(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    if (path.compare(start, end - start, ".git") == 0 && end - start == 4) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

int CountComponents(const base::RelativePath& path) {
  // Without this case the root would count as one component and tie with "src", whose rules must
  // win over the root's.
  if (path.string() == ".") {
    return 0;
  }
  return static_cast<int>(
             std::count(path.string().begin(), path.string().end(), '/')) +
         1;
}

// The decision of the rules at the level of `path` itself.
bool IsExcludedAtLevel(const IgnoreSets& sets, const base::RelativePath& path,
                       bool is_directory) {
  const GitIgnoreSet* best = nullptr;
  std::optional<GitIgnoreRule> best_rule;
  for (const auto& set : sets) {
    // Only a deeper set can replace the current one. At equal depth the earlier set stays, which
    // is how the root's ".gitignore" wins over ".git/info/exclude".
    if (best != nullptr && set->depth() <= best->depth()) {
      continue;
    }
    std::string_view relative;
    if (!IsStrictlyBelow(path, set->directory(), relative)) {
      continue;
    }
    // A set with no matching rule changes nothing, so a shallower one can still decide. A negated
    // rule is a decision too, and ends in false.
    if (std::optional<GitIgnoreRule> rule =
            set->Match(relative, is_directory)) {
      best = set.get();
      best_rule = rule;
    }
  }
  return best_rule.has_value() && !best_rule->negated;
}

}  // namespace

// Keeps a view, so `text` must outlive the reader; the patterns returned by Next() are copies.
GitIgnoreFileReader::GitIgnoreFileReader(std::string_view text)
    : rest_(internal::SkipByteOrderMark(text)) {}

std::optional<std::string> GitIgnoreFileReader::Next() {
  while (!rest_.empty()) {
    std::string_view line = internal::TakeLine(rest_);
    if (line.empty() || line.front() == '#') {
      continue;
    }
    // The carriage return has to go first: spaces in front of it would otherwise not be trailing
    // and would survive.
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    line = TrimTrailingSpaces(line);
    if (line.empty()) {
      continue;
    }
    return std::string(line);
  }
  return std::nullopt;
}

GitIgnoreSet::GitIgnoreSet(const base::AbsolutePath& root,
                           const std::filesystem::path& directory,
                           const std::filesystem::path& file)
    : directory_(base::MakeRelativePath(directory, root)),
      depth_(CountComponents(directory_)),
      set_(internal::GitPatternOptions(), RE2::UNANCHORED) {
  base::File stream = base::File::Open(file, O_RDONLY, "rb");
  Build(stream.ReadRemaining());
}

GitIgnoreSet::GitIgnoreSet(base::RelativePath directory, std::string_view text)
    : directory_(std::move(directory)),
      depth_(CountComponents(directory_)),
      set_(internal::GitPatternOptions(), RE2::UNANCHORED) {
  Build(text);
}

void GitIgnoreSet::Build(std::string_view text) {
  GitIgnoreFileReader reader(text);
  while (std::optional<std::string> pattern = reader.Next()) {
    AddPattern(*pattern);
  }
  // An RE2 set takes no expressions after Compile() and cannot match before it, so this comes
  // after the last AddPattern().
  if (!set_.Compile()) {
    throw std::runtime_error("Unable to compile re2 set");
  }
}

void GitIgnoreSet::AddPattern(std::string_view pattern) {
  GitIgnoreRule rule;
  if (pattern.starts_with('!')) {
    rule.negated = true;
    pattern.remove_prefix(1);
  }
  // The expression is built without the slash; Match() applies the flag instead. "!build/" becomes
  // "build" with both flags set.
  if (pattern.ends_with('/')) {
    rule.directory_only = true;
    pattern.remove_suffix(1);
  }
  // Nothing is left of "/" or "!": git matches nothing with it.
  if (pattern.empty()) {
    return;
  }
  const std::optional<std::string> regex = internal::GitPatternToRegex(pattern);
  if (!regex) {
    return;
  }
  if (set_.Add(*regex, nullptr) < 0) {
    return;
  }
  // Reached only once Add() has accepted the expression. An entry for a rejected pattern would
  // shift the flags of every later rule.
  rules_.push_back(rule);
}

std::optional<GitIgnoreRule> GitIgnoreSet::Match(std::string_view relative,
                                                 bool is_directory) const {
  std::vector<int> matches;
  if (rules_.empty() || !set_.Match(relative, &matches)) {
    return std::nullopt;
  }
  // Looks for the highest index without relying on the order of `matches`. With "*.log" as 0 and
  // "!keep.log" as 1, "keep.log" matches both and gets 1. For a file, directory rules are passed
  // over and an earlier rule may win.
  int last = -1;
  for (const int id : matches) {
    if (id > last && (is_directory || !rules_[id].directory_only)) {
      last = id;
    }
  }
  if (last < 0) {
    return std::nullopt;
  }
  return rules_[last];
}

std::shared_ptr<const GitIgnoreSet> GetOrLoadIgnoreSet(
    IgnoreSetCache& cache, const std::filesystem::path& directory,
    const std::filesystem::path& file) {
  return cache.GetOrLoad(directory, file);
}

std::shared_ptr<const GitIgnoreSet> LoadDirIgnoreSet(
    IgnoreSetCache& cache, const base::AbsolutePath& directory) {
  return GetOrLoadIgnoreSet(cache, directory.path(),
                            (directory / ".gitignore").path());
}

IgnoreSets LoadIgnoreSets(IgnoreSetCache& cache,
                          const base::RelativePath& path) {
  IgnoreSets sets;
  const base::AbsolutePath& root = cache.root();
  base::AbsolutePath directory = root / path;
  // Climbs from the deepest directory. Reaching the root is the only way out, so `path` must lie
  // below it. Null sets are not stored, because the matching code dereferences each element.
  while (true) {
    if (auto set = LoadDirIgnoreSet(cache, directory)) {
      sets.push_back(std::move(set));
    }
    if (directory == root) {
      break;
    }
    directory = base::AbsolutePath(directory.path().parent_path());
  }
  // After the root's ".gitignore", which takes precedence over it.
  if (auto set = GetOrLoadIgnoreSet(cache, root.path(),
                                    (root / ".git/info/exclude").path())) {
    sets.push_back(std::move(set));
  }
  return sets;
}

bool IsIgnoredByRules(const IgnoreSets& sets, const base::RelativePath& path,
                      bool is_directory, bool check_parents) {
  if (path.string() == ".") {
    return false;
  }
  // Comes before the rules so that no "!" pattern can re-include such a path.
  if (HasGitComponent(path.string())) {
    return true;
  }
  // git does not look inside an excluded directory, so nothing below it can
  // be re-included.
  if (check_parents) {
    // The list loaded for `path` also holds the sets of its ancestors, so it serves the parent as
    // well. For "a/b/c" the recursion judges "a", then "a/b", then the path.
    const base::RelativePath parent = path.ParentPath();
    if (parent.string() != "." &&
        IsIgnoredByRules(sets, parent, /*is_directory=*/true,
                         /*check_parents=*/true)) {
      return true;
    }
  }
  return IsExcludedAtLevel(sets, path, is_directory);
}

bool IsIgnoredFromFiles(IgnoreSetCache& cache, const base::RelativePath& path,
                        bool is_directory) {
  return IsIgnoredByRules(LoadIgnoreSets(cache, path), path, is_directory,
                          /*check_parents=*/true);
}

}  // namespace torvy::cli::source_control
