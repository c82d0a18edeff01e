#include "torvy/cli/lint/context/linter_query.h"

#include <absl/container/flat_hash_map.h>
#include <absl/strings/string_view.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/context/eslint_targets.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/definition/lint_settings.h"
#include "torvy/cli/source_control/source_control.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;

// yaml-cpp recurses once per nesting level; deeper files are refused before
// parsing so that a hostile file cannot overflow a task thread's stack.
constexpr size_t kMaxYamlNesting = 1000;
constexpr size_t kInterpreterLineBytes = 512;
// git-lfs writes pointers well below this.
constexpr uintmax_t kLfsPointerBytes = 1024;

// An upper bound of the nesting of `text`: per line, its indentation, its
// block indicators and the flow brackets still open.
size_t YamlNestingBound(std::string_view text) {
  size_t flow = 0;
  size_t deepest = 0;
  size_t line_start = 0;
  while (line_start <= text.size()) {
    size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line = text.substr(line_start, line_end - line_start);
    size_t depth = line.find_first_not_of(' ');
    if (depth == std::string_view::npos) depth = line.size();
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '[' || c == '{') {
        ++flow;
      } else if ((c == ']' || c == '}') && flow > 0) {
        --flow;
      } else if ((c == '-' || c == '?' || c == ':') &&
                 (i + 1 == line.size() || line[i + 1] == ' ')) {
        ++depth;
      }
    }
    deepest = std::max(deepest, depth + flow);
    if (deepest > kMaxYamlNesting) return deepest;
    line_start = line_end + 1;
  }
  return deepest;
}

// Whether the file is a YAML mapping with every key at its top level. Read
// and parsed once; any failure means no.
bool HasYamlKeys(const fs::path& file, const std::vector<std::string>& keys,
                 size_t size_limit) {
  try {
    const std::string text = base::ReadRegularFile(file, size_limit);
    if (YamlNestingBound(text) > kMaxYamlNesting) return false;
    const YAML::Node document = YAML::Load(text);
    if (!document.IsMap()) return false;
    for (const std::string& key : keys) {
      if (!document[key].IsDefined()) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The values answered for `text`, into `matched`: every matched value whose
// rule no matched negated value cancels. The vectors keep their storage
// across calls; `positions` is scratch.
template <typename T>
void Query(const TriggerSet<T>& set, std::string_view text,
           std::vector<const T*>& matched, std::vector<int>& positions) {
  set.Match(text, matched, positions);
  if (std::none_of(matched.begin(), matched.end(),
                   [](const T* value) { return value->negated == 1; })) {
    return;
  }
  std::vector<uint64_t> negated_rules;
  for (const T* value : matched) {
    if (value->negated == 1) negated_rules.push_back(value->rule_index);
  }
  std::erase_if(matched, [&](const T* value) {
    return value->negated == 1 ||
           std::find(negated_rules.begin(), negated_rules.end(),
                     value->rule_index) != negated_rules.end();
  });
}

// Repository files inspected relative to one descriptor of the root: no
// joined path is built and normalised per file, and the kernel does not walk
// the root's own components again for each of them.
class RootDirectory {
 public:
  explicit RootDirectory(const base::AbsolutePath& root) : root_(root) {}
  ~RootDirectory() {
    if (fd_ >= 0) ::close(fd_);
  }
  RootDirectory(const RootDirectory&) = delete;
  RootDirectory& operator=(const RootDirectory&) = delete;

  // stat(2) of `file`, following links: 0, or the errno value.
  int Stat(const base::RelativePath& file, struct stat& info) {
    const Where where = Locate(file);
    return ::fstatat(where.fd, where.path, &info, 0) == 0 ? 0 : errno;
  }

  // The first line of `file`, read from at most its first 512 bytes into
  // `head`. Throws ErrnoException naming the joined path.
  std::string_view InterpreterLine(const base::RelativePath& file,
                                   char (&head)[kInterpreterLineBytes]) {
    const Where where = Locate(file);
    const int fd = ::openat(where.fd, where.path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure("open", file, errno);
    size_t size = 0;
    while (size < sizeof(head)) {
      const ssize_t count = ::read(fd, head + size, sizeof(head) - size);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        const int error = errno;
        ::close(fd);
        throw Failure("read", file, error);
      }
      if (count == 0) break;
      size += static_cast<size_t>(count);
    }
    ::close(fd);
    const std::string_view text(head, size);
    return text.substr(0, text.find('\n'));
  }

  // Whether `file`, of `size` bytes, is a Git LFS pointer: what git stores
  // for a file that LFS holds. An unreadable file is none.
  bool IsLfsPointer(const base::RelativePath& file, uintmax_t size) {
    static constexpr std::string_view kHeader =
        "version https://git-lfs.github.com/spec/v1\n";
    // Pointers are small; a larger file is never read.
    if (size < kHeader.size() || size > kLfsPointerBytes) return false;
    const Where where = Locate(file);
    const int fd = ::openat(where.fd, where.path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char head[kHeader.size()];
    size_t read = 0;
    while (read < sizeof(head)) {
      const ssize_t count = ::read(fd, head + read, sizeof(head) - read);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      read += static_cast<size_t>(count);
    }
    ::close(fd);
    return std::string_view(head, read) == kHeader;
  }

  // The root joined with `file`, normalised.
  fs::path Joined(const base::RelativePath& file) const {
    return (root_ / file).path();
  }

 private:
  struct Where {
    int fd;
    const char* path;
  };

  Where Locate(const base::RelativePath& file) {
    const std::string& text = file.string();
    // ".." must climb the root's text, not its real directory.
    const bool above = text == ".." || text.starts_with("../");
    if (fd_ == kNotOpened && !above) {
      fd_ = ::open(root_.string().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (above || fd_ < 0) {
      joined_ = Joined(file).native();
      return {AT_FDCWD, joined_.c_str()};
    }
    return {fd_, text.c_str()};
  }

  base::ErrnoException Failure(const char* operation,
                               const base::RelativePath& file, int error) {
    return base::ErrnoException(operation, Joined(file).c_str(), error);
  }

  static constexpr int kNotOpened = -2;
  const base::AbsolutePath& root_;
  // Opened when first needed; -1 when that failed.
  int fd_ = kNotOpened;
  std::string joined_;
};

// A lint target before it is copied out. Its path and trigger name are the
// caller's file and a name the context holds, or a target a trigger built:
// all live until the call returns.
struct Pending {
  const Linter* linter;
  const base::RelativePath* path;
  std::string_view trigger_name;
  // How many equal targets the call found; set on each of them.
  uint64_t count = 1;
  // The first of its equal targets in the sorted order.
  bool first = false;
  // An ignore rule of its linter matches the path.
  bool ignored = false;
};

bool SamePath(const Pending& a, const Pending& b) {
  return a.path == b.path || a.path->string() == b.path->string();
}

bool SameTarget(const Pending& a, const Pending& b) {
  return a.linter == b.linter && a.trigger_name == b.trigger_name &&
         SamePath(a, b);
}

bool PendingBefore(const Pending& a, const Pending& b) {
  if (a.path != b.path) {
    if (int c = a.path->string().compare(b.path->string()); c != 0) {
      return c < 0;
    }
  }
  if (int c = a.trigger_name.compare(b.trigger_name); c != 0) return c < 0;
  if (a.linter == b.linter) return false;
  if (int c = a.linter->definition().name.compare(b.linter->definition().name);
      c != 0) {
    return c < 0;
  }
  // Beyond the order asked for: two commands of one linter in a repeatable
  // order, and equal targets next to each other for counting.
  if (int c = a.linter->command_name().compare(b.linter->command_name());
      c != 0) {
    return c < 0;
  }
  return std::less<const Linter*>()(a.linter, b.linter);
}

// The targets of matched files: the file itself where the trigger says so,
// else what the trigger appends, kept here.
class TargetCollector {
 public:
  TargetCollector(const base::AbsolutePath& root, std::vector<Pending>& out)
      : root_(root), out_(out) {}

  void Add(const Trigger3& trigger, const base::RelativePath& file,
           std::string_view trigger_name) {
    if (const Linter* linter = trigger.FileTargetLinter(file)) {
      out_.push_back(Pending{linter, &file, trigger_name});
      return;
    }
    scratch_.clear();
    trigger.AppendTargets(scratch_, root_, file, trigger_name);
    for (TargetToLint& target : scratch_) {
      const TargetToLint& kept = built_.emplace_back(std::move(target));
      out_.push_back(Pending{kept.linter, &kept.target, kept.trigger_name});
    }
  }

 private:
  const base::AbsolutePath& root_;
  std::vector<Pending>& out_;
  std::vector<TargetToLint> scratch_;
  // Its elements never move, so the pending entries stay valid.
  std::deque<TargetToLint> built_;
};

// What the file checks found for one target path; asked once per path
// whatever the number of linters on it.
struct PathFacts {
  std::optional<bool> git_ignored;
  std::optional<bool> lfs;
  bool status_taken = false;
  bool exists = false;
  bool regular = false;
  uintmax_t size = 0;
};

// Takes the status of `path` into `facts`. A missing path is an answer;
// any other failure throws filesystem_error.
void TakeStatus(RootDirectory& directory, const base::RelativePath& path,
                PathFacts& facts) {
  facts.status_taken = true;
  struct stat info {};
  const int error = directory.Stat(path, info);
  if (error == ENOENT || error == ENOTDIR) return;
  if (error != 0) {
    throw fs::filesystem_error("cannot read the file status",
                               directory.Joined(path),
                               std::error_code(error, std::generic_category()));
  }
  facts.exists = true;
  facts.regular = S_ISREG(info.st_mode);
  facts.size = static_cast<uintmax_t>(info.st_size);
}

}  // namespace

std::string LinterQueryResult::KeyText() const {
  return fmt::format("{}:{}", linter->name(), linter->command_name());
}

bool operator==(const LinterQueryResult& a, const LinterQueryResult& b) {
  return a.path == b.path && a.KeyText() == b.KeyText();
}

bool operator<(const LinterQueryResult& a, const LinterQueryResult& b) {
  if (a.path != b.path) return a.path < b.path;
  return a.KeyText() < b.KeyText();
}

void AddFileGroup(const LinterQueryResult& key,
                  FileGroupsByLinterAndPath& groups) {
  groups[{key.linter->definition().name, key.path}].insert(key.file_group_name);
}

std::vector<LinterQueryResult> LintContext::GetLintersFor(
    const std::vector<base::RelativePath>& files,
    const LinterQueryOptions& options) const {
  return QueryLinters(files, nullptr, options);
}

std::vector<LinterQueryResult> LintContext::GetLintersFor(
    const std::vector<base::RelativePath>& files, SeenTargets& seen,
    const LinterQueryOptions& options) const {
  return QueryLinters(files, &seen, options);
}

std::vector<LinterQueryResult> LintContext::QueryLinters(
    const std::vector<base::RelativePath>& queried, SeenTargets* seen,
    const LinterQueryOptions& options) const {
  // Torvy's own files are no targets, wherever the user keeps them.
  std::vector<base::RelativePath> kept;
  if (!own_directories_.empty()) {
    std::copy_if(
        queried.begin(), queried.end(), std::back_inserter(kept),
        [this](const base::RelativePath& p) { return !IsTorvyOwn(p); });
  }
  const std::vector<base::RelativePath>& files =
      own_directories_.empty() ? queried : kept;
  std::vector<Pending> pending;
  // Room for a second linter on some files without growing.
  pending.reserve(files.size() + files.size() / 2);
  const base::AbsolutePath& root = options.root ? *options.root : root_;
  TargetCollector collector(root, pending);
  RootDirectory directory(root);

  // File triggers: one pass of the set per file. A file listed twice, and a
  // trigger one type reaches by two patterns, give their targets once.
  absl::flat_hash_set<absl::string_view> distinct;
  distinct.reserve(files.size());
  std::vector<const TriggerEntry*> matched;
  std::vector<const TriggerEntry*> done;
  std::vector<int> positions;
  for (const base::RelativePath& file : files) {
    if (!distinct.insert(file.string()).second) continue;
    done.clear();
    Query(file_triggers_, file.string(), matched, positions);
    for (const TriggerEntry* entry : matched) {
      if (std::any_of(done.begin(), done.end(), [&](const TriggerEntry* d) {
            return d->trigger == entry->trigger &&
                   d->file_group_name == entry->file_group_name;
          })) {
        continue;
      }
      done.push_back(entry);
      auto type = file_types_by_name_.find(entry->file_group_name);
      if (type != file_types_by_name_.end() &&
          !type->second->required_yaml_keys.empty()) {
        size_t limit = base::kMaxReadFileSize;
        if (auto* trigger =
                dynamic_cast<const DefaultTrigger*>(entry->trigger.get());
            trigger != nullptr && trigger->linter() != nullptr) {
          limit = trigger->linter()->command().max_file_size;
        }
        if (!HasYamlKeys(directory.Joined(file),
                         type->second->required_yaml_keys, limit)) {
          continue;
        }
      }
      collector.Add(*entry->trigger, file, entry->file_group_name);
    }
  }

  // Interpreter lines, only of files without an extension, and only read
  // when some type has interpreters at all.
  if (!shebang_triggers_.entries().empty()) {
    std::vector<std::pair<std::string_view, const Trigger3*>> reached;
    char head[kInterpreterLineBytes];
    for (const base::RelativePath& file : files) {
      if (file.path().has_extension()) continue;
      struct stat info {};
      if (directory.Stat(file, info) != 0 || !S_ISREG(info.st_mode)) continue;
      try {
        const std::string_view line = directory.InterpreterLine(file, head);
        reached.clear();
        for (const ShebangSet::Entry* entry : shebang_triggers_.Match(line)) {
          std::pair<std::string_view, const Trigger3*> pair{
              entry->first, entry->second.get()};
          if (std::find(reached.begin(), reached.end(), pair) !=
              reached.end()) {
            continue;
          }
          reached.push_back(pair);
          collector.Add(*pair.second, file, pair.first);
        }
      } catch (const std::exception& e) {
        spdlog::default_logger_raw()->log(
            spdlog::source_loc{"lint_context.cc", __LINE__, "GetLintersFor"},
            spdlog::level::debug, "Could not read {} and skipping: {}",
            file.string(), e.what());
      }
    }
  }

  std::sort(pending.begin(), pending.end(), PendingBefore);

  // Sorted, so a path's targets are neighbours and answer the ignore rules
  // together.
  if (!ignore_triggers_.values().empty()) {
    std::vector<const IgnoreRule*> rules;
    std::vector<const Linter*> rule_linters;
    for (size_t begin = 0, end = 0; begin < pending.size(); begin = end) {
      end = begin + 1;
      while (end < pending.size() && SamePath(pending[end], pending[begin])) {
        ++end;
      }
      Query(ignore_triggers_, pending[begin].path->string(), rules, positions);
      if (rules.empty()) continue;
      rule_linters.clear();
      for (const IgnoreRule* rule : rules) rule_linters.push_back(rule->linter);
      for (size_t i = begin; i < end; ++i) {
        pending[i].ignored = std::find(rule_linters.begin(), rule_linters.end(),
                                       pending[i].linter) != rule_linters.end();
      }
    }
  }

  // Equal targets are neighbours too: counted by runs, and the first of a
  // run is the one new to this call.
  for (size_t begin = 0, end = 0; begin < pending.size(); begin = end) {
    end = begin + 1;
    while (end < pending.size() && SameTarget(pending[end], pending[begin])) {
      ++end;
    }
    for (size_t i = begin; i < end; ++i) pending[i].count = end - begin;
    pending[begin].first = true;
  }

  std::vector<LinterQueryResult> results;
  results.reserve(pending.size());
  if (seen) seen->reserve(seen->size() + pending.size());
  PathFacts facts;
  absl::flat_hash_map<std::string, bool> filter_directories;
  // Read at the first ESLint target, and only then.
  std::optional<LegacyEslintTargets> legacy_eslint;
  bool legacy_eslint_known = false;
  for (size_t i = 0; i < pending.size(); ++i) {
    const Pending& target = pending[i];
    if (i > 0 && !SamePath(target, pending[i - 1])) facts = PathFacts{};
    const Linter& linter = *target.linter;
    const LinterDefinition& definition = linter.definition();
    const LinterCommand& command = linter.command();
    if (!definition.deprecated.empty()) continue;
    if (!target.first) continue;
    if (seen) {
      bool inserted = false;
      seen->lazy_emplace(
          TargetToLintRef{target.linter, target.path->string(),
                          target.trigger_name},
          [&](const SeenTargets::constructor& construct) {
            inserted = true;
            construct(TargetToLint{target.linter, *target.path,
                                   std::string(target.trigger_name)});
          });
      if (!inserted) continue;
    }
    if (!selection_->Contains(linter)) continue;
    if (options.enabled_only && !(definition.enabled && command.enabled)) {
      continue;
    }
    if (std::find(command.run_when.begin(), command.run_when.end(),
                  options.session_type) == command.run_when.end()) {
      continue;
    }
    if (options.session_scope == QueryScope::kSecurity &&
        !command.is_security) {
      continue;
    }

    const base::RelativePath& path = *target.path;
    if (definition.name == "eslint" && path.path().has_extension()) {
      if (!legacy_eslint_known) {
        legacy_eslint_known = true;
        std::vector<fs::path> hidden;
        if (const config::Paths* paths = app_.paths.get()) {
          hidden = {paths->configs_dir.lexically_relative(paths->repo_root),
                    paths->config_dir.lexically_relative(paths->repo_root)};
        }
        if (UsesLegacyEslintSettings(root.path(), hidden)) {
          legacy_eslint.emplace(root, std::move(hidden));
        }
      }
      if (legacy_eslint && !legacy_eslint->Selects(path)) continue;
    }
    uint16_t state = kApplies;
    bool is_file = true;
    if (target.ignored) state |= kIgnoredByConfig;
    if (!options.skip_file_checks) {
      if (source_control_ && path.string() != ".") {
        if (!facts.git_ignored) {
          // Ignore rules keep out only what the checked tree does not hold.
          facts.git_ignored =
              source_control_->IsIgnored(path) &&
              !(options.checked_tree != nullptr &&
                options.checked_tree->GetEntryKind(path.string()) !=
                    source_control::Tree::EntryKind::kNone);
        }
        if (*facts.git_ignored) state |= kIgnoredByGit;
      }
      if (!facts.status_taken) TakeStatus(directory, path, facts);
      if (source_control_ && !definition.include_lfs && facts.exists) {
        if (!facts.lfs) {
          bool lfs = facts.regular && directory.IsLfsPointer(path, facts.size);
          // A work-tree file is also stored through LFS when git would run
          // the filter on it; a checked tree's file only when it holds a
          // pointer.
          if (!lfs && options.checked_tree == nullptr) {
            // Asked once per directory: a directory none of whose attribute
            // files can set a filter holds no LFS file.
            const std::string parent = path.path().parent_path().string();
            auto [known, inserted] =
                filter_directories.try_emplace(parent, true);
            if (inserted) {
              known->second = source_control_->MaySetFilterIn(
                  base::RelativePath(parent.empty() ? "." : parent));
            }
            lfs = known->second && source_control_->IsLfsFile(path);
          }
          facts.lfs = lfs;
        }
        if (*facts.lfs) state |= kLfsFile;
      }
      is_file = facts.regular;
      if (is_file) {
        if (facts.size == 0 && !command.allow_empty_files) state |= kEmptyFile;
        if (facts.size > command.max_file_size) state |= kTooLarge;
      }
    }

    if ((options.exclude_ignored && (state & kIgnoredByConfig)) ||
        (options.exclude_git_ignored && (state & kIgnoredByGit)) ||
        (options.exclude_lfs && (state & kLfsFile)) ||
        (options.exclude_empty && (state & kEmptyFile)) ||
        (options.exclude_too_large && (state & kTooLarge))) {
      continue;
    }
    results.push_back(
        LinterQueryResult{.linter = &linter,
                          .path = path,
                          .num_files = target.count,
                          .linter_applies_state = state,
                          .file_group_name = std::string(target.trigger_name),
                          .is_file = is_file});
  }
  return results;
}

}  // namespace torvy::cli::lint
