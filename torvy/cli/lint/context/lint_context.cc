/*
 * Builds the tables a lint session works from in one constructor pass and answers lookups on them
 * afterwards. The lint section is first converted into config_, whose elements the name maps point
 * into, and the names it uses for file types and comment formats are checked before linters are
 * created. Configured triggers, thresholds, the selection and the ignore rules all work from
 * linters_, so they come after CreateLinters(). The pattern sets are compiled last, once the
 * triggers and rules have been added. An inconsistent configuration throws out of the constructor,
 * so a half-built context never reaches a caller.
 */
#include "torvy/cli/lint/context/lint_context.h"

#include <absl/strings/str_join.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/glob.h"
#include "torvy/base/version/range.h"
#include "torvy/base/version/version.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/lint/context/linter_factory.h"
#include "torvy/cli/lint/context/trigger.h"
#include "torvy/cli/lint/proto/v1/lint_config.pb.h"

namespace torvy::cli::lint {
namespace {

// Used by CreateLinters() when both the command and the lint section leave the size at 0.
constexpr uint64_t kDefaultMaxFileSize = 4194304;

// Already called from the constructor's initializer list, so a missing `paths` stops there, before
// anything is derived from it.
const config::Paths& PathsOf(const context::AppContext& app) {
  PRECONDITION(app.paths != nullptr);
  return *app.paths;
}

// Whether a command runs for the definition's version; a version that is
// not a plain semantic version (such as "latest") runs every command.
bool VersionInRange(const LinterDefinition& definition,
                    const LinterCommand& command) {
  // An empty range means no restriction, so the definition's version is not even parsed.
  if (command.version.empty()) return true;
  std::optional<base::Version> version =
      base::Version::TryParse(definition.version);
  if (!version) return true;
  return base::Satisfies(*version, command.version);
}

// An empty platform list stands for every platform; a command that lists platforms must include
// Linux to be created.
bool RunsOnLinux(const LinterCommand& command) {
  return command.platforms.empty() ||
         command.platforms.contains(base::OperatingSystem::kLinux);
}

// `directory` relative to `root` when it lies below it, as written or with
// links resolved; nothing for the root itself or a directory elsewhere.
std::optional<std::string> BelowRoot(const std::filesystem::path& directory,
                                     const base::AbsolutePath& root) {
  namespace fs = std::filesystem;
  // With an error code, weakly_canonical() returns an empty path on failure instead of throwing.
  // An empty path has no relative form to an absolute one, so the check below skips that
  // combination and the others still count.
  std::error_code error;
  const fs::path real_root = fs::weakly_canonical(root.path(), error);
  // Both spellings of the directory are tried against both spellings of the root, since either may
  // pass through a link. With root /repo linking to /data/repo and directory /data/repo/.cache,
  // the base /repo gives "../data/repo/.cache", which is skipped, while the base /data/repo gives
  // ".cache".
  for (const fs::path& form : {fs::absolute(directory).lexically_normal(),
                               fs::weakly_canonical(directory, error)}) {
    for (const fs::path& base : {root.path().lexically_normal(), real_root}) {
      const fs::path relative = form.lexically_relative(base);
      // The empty test must come first, because begin() of an empty path may not be dereferenced.
      // The first path element is compared as a whole, so a directory called "..cache" still
      // counts as lying below the root.
      if (relative.empty() || relative == "." || *relative.begin() == "..") {
        continue;
      }
      return relative.generic_string();
    }
  }
  return std::nullopt;
}

// Torvy's own directories inside the repository: a CI job may keep the
// cache (or TMPDIR) in the checkout, and its files are no targets.
std::vector<std::string> OwnDirectories(const config::Paths& paths,
                                        const base::AbsolutePath& root) {
  std::vector<std::string> found;
  // Each directory comes as a callable so that its evaluation happens inside the try block: one
  // that cannot be determined is logged and left out, and the others are still collected.
  auto add = [&](auto directory) {
    try {
      const std::filesystem::path path = directory();
      if (path.empty()) return;
      if (std::optional<std::string> below = BelowRoot(path, root)) {
        // The trailing "/" makes the prefix test in IsTorvyOwn() stop at a directory boundary:
        // ".cache/" matches ".cache/a" but not ".cache2/a".
        found.push_back(*below + "/");
      }
    } catch (const std::exception& e) {
      spdlog::debug("No own directory to leave out: {}", e.what());
    }
  };
  // The cache root holds the repository's cache as "repos/<key>".
  add([&] {
    // Two steps up drop the key and "repos": /repo/.cache/repos/k1 becomes /repo/.cache, which is
    // recorded as ".cache/" when the root is /repo.
    return paths.repo_cache_dir.empty()
               ? paths.repo_cache_dir
               : paths.repo_cache_dir.parent_path().parent_path();
  });
  // Elsewhere only when named: otherwise it lies in the cache root.
  add([] {
    // The empty path returned when the variable is unset makes add() return without recording
    // anything.
    return std::getenv("TORVY_DOWNLOAD_CACHE") != nullptr
               ? config::GetDownloadCacheDir()
               : std::filesystem::path();
  });
  add([] { return base::GetTempRoot(); });
  return found;
}

}  // namespace

// Members are initialized in the order the class declares them, not the order written here.
// own_directories_ reads root_, so root_ must stay declared before it.
LintContext::LintContext(
    context::AppContext& app,
    std::shared_ptr<context::TorvyContext> torvy_context,
    const proto::v1::LintConfig& lint,
    std::shared_ptr<source_control::SourceControl> source_control,
    SessionType session_type, std::optional<std::string> filter,
    bool formatters_only, const std::vector<std::string>& extra_ignore_paths)
    : app_(app),
      torvy_context_(std::move(torvy_context)),
      root_(std::filesystem::absolute(PathsOf(app).repo_root)),
      source_control_(std::move(source_control)),
      own_directories_(OwnDirectories(PathsOf(app), root_)) {
  // FindDownload() dereferences this pointer without a further check.
  PRECONDITION(torvy_context_ != nullptr);
  ConvertLintSettings(lint, config_);

  // The three maps store addresses of elements inside config_, so these lists must not be changed
  // or reallocated once indexed. try_emplace() keeps the existing entry, so the first of several
  // elements with the same name wins.
  for (const base::Download& download : config_.downloads) {
    downloads_by_name_.try_emplace(download.name, &download);
  }
  for (const CommentFormat& format : config_.comment_formats) {
    comment_formats_by_name_.try_emplace(format.name, &format);
  }
  for (const FileType& type : config_.files) {
    file_types_by_name_.try_emplace(type.name, &type);
  }
  // Needs the file type and comment format maps filled above, and runs before any linter files its
  // triggers by file type.
  CheckFileTypes();
  CollectConfigFilePaths();

  // The built-in "torvy" issues have no definition that could set hold_the_line, so the name is
  // added by hand.
  hold_the_line_linters_.insert("torvy");
  for (const auto& definition : config_.definitions) {
    if (definition->hold_the_line) {
      hold_the_line_linters_.insert(definition->name);
    }
  }

  // CreateLinter() receives this context while it is still being built: thresholds_ is empty,
  // selection_ is null and the pattern sets are not compiled at that point.
  CreateLinters(lint.default_max_file_size());
  for (const auto& [name, linter] : linters_) {
    linter->MakeTrigger(file_triggers_, shebang_triggers_);
  }
  BuildConfiguredTriggers();
  SetThresholds();

  // Without a repository context the filter cannot be trusted to name what
  // the repository defines, so the session runs unfiltered.
  try {
    // Called only to see whether it throws; the result is dropped. On failure just the filter is
    // cleared, and formatters_only still applies to the selection.
    app_.GetTorvyContext();
  } catch (const std::exception& e) {
    spdlog::warn("Ignoring the linter filter: {}", e.what());
    filter.reset();
  }
  selection_ = BuildLinterSelection(linters_, filter, formatters_only);
  BuildIgnoreRules(session_type, extra_ignore_paths);

  // Patterns come from the linters, the configured triggers and the ignore rules, so compiling has
  // to wait until all of these have been added.
  file_triggers_.Compile();
  ignore_triggers_.Compile();
  shebang_triggers_.Compile();
}

LintContext::LintContext(context::AppContext& app, SessionType session_type,
                         std::optional<std::string> filter,
                         bool formatters_only,
                         const std::vector<std::string>& extra_ignore_paths)
    : LintContext(app, app.TryGetTorvyContext(),
                  app.TryGetTorvyConfigPb()->lint(), app.TryGetSourceControl(),
                  session_type, std::move(filter), formatters_only,
                  extra_ignore_paths) {}

LintContext::~LintContext() = default;

// Throws on the first unknown name it meets. The cycle search comes last, when every inherited
// name is known to be present in file_types_by_name_.
void LintContext::CheckFileTypes() const {
  for (const FileType& type : config_.files) {
    for (const std::string& name : type.inherit) {
      if (!file_types_by_name_.contains(name)) {
        base::ThrowUserException("Unknown inherited file type '{}'", name);
      }
    }
  }
  for (const auto& definition : config_.definitions) {
    // Commands name file types too; an unknown one would only surface when
    // the triggers are filed.
    std::vector<const std::vector<std::string>*> lists = {&definition->files};
    for (const LinterCommand& command : definition->commands) {
      lists.push_back(&command.files);
    }
    for (const auto* list : lists) {
      for (const std::string& name : *list) {
        if (!file_types_by_name_.contains(name)) {
          base::ThrowUserException(
              "{} linter references the file type {}, which doesn't exist",
              definition->name, name);
        }
      }
    }
  }
  for (const FileType& type : config_.files) {
    for (const std::string& name : type.comments) {
      if (!comment_formats_by_name_.contains(name)) {
        base::ThrowUserException(
            "'{}' file configuration references the comment format '{}', "
            "which doesn't exist",
            type.name, name);
      }
    }
  }
  const std::vector<std::string> cycle =
      FindInheritanceCycle(config_.files, file_types_by_name_);
  if (!cycle.empty()) {
    base::ThrowUserException("File types inherit each other in a cycle: {}",
                             absl::StrJoin(cycle, " -> "));
  }
}

// Records each linter config file, and each file that affects the cache, under three spellings: at
// the root, in configs_dir and in config_dir. With these at "cfg/c" and "cfg", x.yml is stored as
// "x.yml", "cfg/c/x.yml" and "cfg/x.yml". Disabled definitions contribute too.
void LintContext::CollectConfigFilePaths() {
  const config::Paths& paths = PathsOf(app_);
  const std::string configs_dir =
      base::MakeRelativePath(paths.configs_dir, root_).string();
  const std::string config_dir =
      base::MakeRelativePath(paths.config_dir, root_).string();
  auto insert = [&](const std::string& name) {
    config_file_paths_.insert(name);
    config_file_paths_.insert(fmt::format("{}/{}", configs_dir, name));
    config_file_paths_.insert(fmt::format("{}/{}", config_dir, name));
  };
  for (const auto& definition : config_.definitions) {
    for (const auto& [path, config] : definition->direct_configs) {
      insert(path.string());
    }
    for (const base::RelativePath& path : definition->affects_cache) {
      insert(path.string());
    }
  }
}

void LintContext::CreateLinters(uint64_t default_max_file_size) {
  for (const auto& definition : config_.definitions) {
    for (LinterCommand& command : definition->commands) {
      // A later definition of a name cannot add a command the first has.
      bool exists = false;
      // Only linters already created are compared, so a command left out for its version or
      // platform does not block a later one of the same name. Given two commands "lint" with the
      // ranges "<2.0.0" and ">=2.0.0", version 2.1.0 skips the first and creates the second.
      for (const Linter* linter : LintersNamed(definition->name)) {
        exists |= linter->command_name() == command.name;
      }
      if (exists) continue;
      if (!VersionInRange(*definition, command)) continue;
      if (!RunsOnLinux(command)) continue;
      // 0 means unset. The command's own size comes first, then the lint section's, then the
      // constant: 0 with a section default of 1000 gives 1000, and 0 with 0 gives 4194304. The
      // result is written back into the command held by config_.
      if (command.max_file_size == 0) {
        command.max_file_size = default_max_file_size != 0
                                    ? default_max_file_size
                                    : kDefaultMaxFileSize;
      }
      linters_.insert({definition->name, CreateLinter(*this, command)});
    }
  }
}

void LintContext::BuildConfiguredTriggers() {
  for (const ConfiguredTrigger& configured : config_.triggers) {
    std::vector<const Linter*> linters;
    for (const std::string& name : configured.linters) {
      std::vector<const Linter*> named = LintersNamed(name);
      // LintersNamed() sees created linters only, so a definition whose commands were all left out
      // by CreateLinters() counts as nonexistent here.
      if (named.empty()) {
        base::ThrowUserException("Triggered linter '{}' does not exist", name);
      }
      linters.insert(linters.end(), named.begin(), named.end());
    }
    // One entry, and with it one ConfigTrigger, serves all paths, regexes and file names of this
    // configured trigger. `linters` is moved into it and must not be used afterwards.
    const TriggerEntry entry{
        "custom",
        std::make_shared<ConfigTrigger>(std::move(linters), configured.targets),
        0, 0};
    for (const std::string& path : configured.paths) {
      if (base::HasWildcard(path)) {
        file_triggers_.AddGlob(path, entry);
      } else {
        file_triggers_.AddRegex(LiteralPathTriggerExpression(path), entry);
      }
    }
    for (const std::string& regex : configured.regexes) {
      file_triggers_.AddRegex(regex, entry);
    }
    for (const std::string& file : configured.files) {
      file_triggers_.AddFilename(file, entry);
    }
  }
}

void LintContext::SetThresholds() {
  // Every linter starts at the lowest setting used here, so thresholds_ has an entry for each name
  // before the configuration is applied. Entries are applied in order and later ones overwrite
  // earlier ones: "ALL" placed after a single linter's entry replaces that linter's level.
  for (const auto& [name, linter] : linters_) thresholds_[name] = Level::kLow;
  thresholds_["torvy"] = Level::kLow;
  for (const LinterThreshold& threshold : config_.threshold) {
    for (const std::string& name : threshold.linters) {
      if (name == "ALL") {
        // "ALL" walks linters_ only, so the level of the built-in "torvy" issues has to be set
        // under its own name.
        for (const auto& [linter_name, linter] : linters_) {
          thresholds_[linter_name] = threshold.level;
        }
      } else if (name == "torvy") {
        thresholds_["torvy"] = threshold.level;
      } else if (linters_.contains(name)) {
        thresholds_[name] = threshold.level;
      } else {
        base::ThrowUserException("Threshold set for unknown linter {}", name);
      }
    }
  }
}

void LintContext::BuildIgnoreRules(
    SessionType session_type,
    const std::vector<std::string>& extra_ignore_paths) {
  auto add_rules = [this](const std::string& path, const Linter* linter,
                          uint64_t index) {
    if (path.starts_with('!')) {
      ignore_triggers_.AddPath(std::string_view(path).substr(1),
                               IgnoreRule{linter, 1, index});
    }
    ignore_triggers_.AddPath(path, IgnoreRule{linter, 0, index});
  };
  for (size_t index = 0; index < config_.ignore.size(); ++index) {
    const IgnoreEntry& entry = config_.ignore[index];
    // An empty `when` applies to every session type. Skipped entries still use up their index, so
    // a rule's index is always the entry's position in config_.ignore.
    if (!entry.when.empty() && std::find(entry.when.begin(), entry.when.end(),
                                         session_type) == entry.when.end()) {
      continue;
    }
    for (const std::string& path : entry.paths) {
      for (const std::string& name : entry.linters) {
        std::vector<const Linter*> chosen;
        if (name == "ALL") {
          for (const auto& [linter_name, linter] : linters_) {
            chosen.push_back(linter.get());
          }
        } else {
          chosen = LintersNamed(name);
          if (chosen.empty()) {
            base::ThrowUserException(
                "Unable to ignore linter '{}': No such linter", name);
          }
        }
        for (const Linter* linter : chosen) {
          // Security commands are exempt unless the entry opts in through `security`. This holds
          // for "ALL" as well as for a linter named directly, and is decided per command, so other
          // commands of the same linter are still ignored.
          if (linter->command().is_security && !entry.security) continue;
          add_rules(path, linter, index);
        }
      }
    }
  }
  // These paths apply to every linter and share the index just past the configured entries: with
  // three entries at 0, 1 and 2, they all get 3.
  for (const std::string& path : extra_ignore_paths) {
    for (const auto& [name, linter] : linters_) {
      add_rules(path, linter.get(), config_.ignore.size());
    }
  }
}

// A name can have several linters, one for each created command. An unknown name gives an empty
// vector rather than an error; BuildConfiguredTriggers() and BuildIgnoreRules() turn that into a
// user exception.
std::vector<const Linter*> LintContext::LintersNamed(
    const std::string& name) const {
  std::vector<const Linter*> out;
  auto [begin, end] = linters_.equal_range(name);
  for (auto it = begin; it != end; ++it) out.push_back(it->second.get());
  return out;
}

// The pointers refer to linters owned by linters_ and are valid only as long as this context.
// selection_ is dereferenced, so the set can be asked for only after the constructor has built the
// selection.
absl::flat_hash_set<const Linter*> LintContext::EnabledLinterSet() const {
  absl::flat_hash_set<const Linter*> out;
  for (const auto& [name, linter] : linters_) {
    if (linter->definition().enabled && linter->command().enabled &&
        selection_->Contains(*linter)) {
      out.insert(linter.get());
    }
  }
  return out;
}

absl::flat_hash_set<const Linter*> LintContext::AllLinterSet() const {
  absl::flat_hash_set<const Linter*> out;
  for (const auto& [name, linter] : linters_) out.insert(linter.get());
  return out;
}

// A download in the lint section hides one of the same name in the repository context.
const base::Download* LintContext::FindDownload(const std::string& name) const {
  auto it = downloads_by_name_.find(name);
  if (it != downloads_by_name_.end()) return it->second;
  return torvy_context_->FindDownload(name);
}

// `path` must be relative to the repository root, as the stored prefixes are. Only what lies
// inside a directory matches: for ".cache/", the path ".cache/a" gives true and ".cache" itself
// gives false.
bool LintContext::IsTorvyOwn(const base::RelativePath& path) const {
  for (const std::string& directory : own_directories_) {
    if (path.string().starts_with(directory)) return true;
  }
  return false;
}

}  // namespace torvy::cli::lint
