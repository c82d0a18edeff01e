/*
 * Works out which linters can move to a newer version and which unused ones are worth enabling,
 * and hands both to the caller's maps with the reasons some are held back. A first run of the task
 * queue scans the repository and sorts the candidates into sets. A second run has one task per
 * linter that tries it out and queries its versions. The sets hold raw pointers to linters that
 * lint_context_ owns, and the second run's tasks read them without a lock because they no longer
 * change by then. Results gather in member maps under mutexes, and MoveResults reads those
 * unlocked once the tasks are done.
 */
#include "torvy/cli/upgrade/service/linter_discovery.h"

#include <absl/strings/str_join.h>
#include <absl/strings/str_replace.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/base/process/process_environment.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/clients/release_version_client.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/lint/context/execution_context.h"
#include "torvy/cli/lint/context/include_scanner.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/lint_sandbox.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/linter_health.h"
#include "torvy/cli/lint/context/linter_query.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/definition/compile_commands_database.h"
#include "torvy/cli/lint/definition/lint_action.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/proto/v1/lint_config.pb.h"
#include "torvy/cli/releases/release_lookup.h"
#include "torvy/cli/runtimes/npm_locks.h"
#include "torvy/cli/runtimes/runtime.h"
#include "torvy/cli/source_control/source_control.h"
#include "torvy/cli/tools/tool.h"
#include "torvy/cli/upgrade/service/component_discovery.h"
#include "torvy/proto/v1/status.pb.h"

namespace torvy::cli {
namespace {

namespace fs = std::filesystem;

constexpr int kLintEnabledField = 4;
// Ten minutes.
constexpr int64_t kRuntimePrepareTimeoutMs = 600000;
// With four tasks at a time, whatever QueryVersion writes to shared members needs a mutex.
constexpr size_t kLinterTaskThreads = 4;
// Files a linter matches without a file type of their own.
constexpr char kAnyFileType[] = "ALL";

// A definition and its command are switched on separately, and one that is off is enough to make
// the linter count as not enabled.
bool IsEnabled(const lint::Linter& linter) {
  return linter.definition().enabled && linter.command().enabled;
}

// .editorconfig is every editor's and many tools'; it is a formatter's own
// configuration only where it sets one of that formatter's keys.
constexpr std::pair<std::string_view, std::string_view> kEditorConfigKeys[] = {
    {"shfmt", "shell_variant"},      {"shfmt", "binary_next_line"},
    {"shfmt", "switch_case_indent"}, {"shfmt", "space_redirects"},
    {"shfmt", "keep_padding"},       {"shfmt", "function_next_line"},
    {"shfmt", "simplify"},           {"shfmt", "minify"},
};

// Goes through the file line by line and ignores its section headers, so a key counts whichever
// files it applies to. "shell_variant = posix" yields the key "shell_variant", which the table
// lists for shfmt. For a linter with no row in the table the answer is false whatever the file
// holds.
bool EditorConfigNamesLinter(const fs::path& path, std::string_view linter) {
  std::string text;
  try {
    text = base::ReadRegularFile(path);
  } catch (const std::exception&) {
    // An unreadable file is treated like one that names no linter.
    return false;
  }
  // The key must be the first thing on the line after blanks, so a commented-out "# simplify =
  // true" does not match.
  static const RE2 kKey(R"(\s*([A-Za-z_]+)\s*=.*)");
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    std::string key;
    if (!RE2::FullMatch(line, kKey, &key)) continue;
    for (const auto& [name, known] : kEditorConfigKeys) {
      if (name == linter && known == key) return true;
    }
  }
  return false;
}

// Trial runs of one linter at most: each is a run of the tool.
constexpr size_t kMaxTrials = 5;

// A version command is quick; one that hangs must not hold init up.
constexpr int64_t kRunnableCheckTimeoutMs = 60000;
// How deep below a search root a compile_commands.json is looked for.
constexpr int kCompileCommandsSearchDepth = 4;

// A compile-commands database clang-tidy can read, or a Bazel workspace
// that makes one.
bool HasCompileCommandsDatabase(const lint::proto::v1::LintConfig& lint,
                                const fs::path& root) {
  // The overloads that take an error code are used from here on, so a missing or unreadable
  // directory makes the search move on and does not throw.
  std::error_code error;
  try {
    if (lint::ChooseCompileCommandsKind(lint.compile_commands(), root) ==
        lint::CompileCommandsKind::kBazel) {
      return true;
    }
  } catch (const std::exception&) {
    // When the kind cannot be chosen the answer is no, even if a database file lies at the root.
    return false;
  }
  if (fs::exists(root / "compile_commands.json", error)) return true;
  for (const std::string& entry : lint.compile_commands_roots()) {
    const fs::path dir = root / entry;
    if (!fs::is_directory(dir, error)) continue;
    for (fs::recursive_directory_iterator
             it(dir, fs::directory_options::skip_permission_denied, error),
         end;
         !error && it != end; it.increment(error)) {
      // Depth counts from 0 for the entries directly in the search root. With the limit at 4,
      // build/a/b/c/d/compile_commands.json has depth 4 and is still found, while the contents of
      // a directory at depth 4 are not visited.
      if (it.depth() >= kCompileCommandsSearchDepth) {
        it.disable_recursion_pending();
      }
      if (it->path().filename() == "compile_commands.json") return true;
    }
  }
  return false;
}

// True when one of isort's configurations at `root` chooses the black
// profile, so isort and black agree on the layout of imports.
bool IsortUsesBlackProfile(const fs::path& root) {
  // Accepts the ini and the TOML spelling alike: "profile=black", "profile: black" and "profile =
  // 'black'" all match. The whole line has to fit, so "profile = black_custom" does not.
  static const RE2 kProfile(R"(\s*profile\s*[=:]\s*["']?black["']?\s*)");
  static const RE2 kHeader(R"(\s*\[([^\]]*)\]\s*)");
  for (const char* name : {".isort.cfg", "pyproject.toml", "setup.cfg",
                           "tox.ini", ".editorconfig"}) {
    std::error_code error;
    const fs::path path = root / name;
    // A file that is missing or cannot be read is passed over, and the next name is tried. The
    // first black profile found in any of the files settles the answer.
    if (!fs::is_regular_file(path, error)) continue;
    std::string text;
    try {
      text = base::ReadRegularFile(path);
    } catch (const std::exception&) {
      continue;
    }
    // .isort.cfg is isort's alone; elsewhere only its sections count.
    bool in_isort = std::string_view(name) == ".isort.cfg";
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + start, end - start);
      start = end + 1;
      std::string section;
      if (RE2::FullMatch(line, kHeader, &section)) {
        // Each header switches the flag on or off for the lines up to the next one. "[tool.isort]"
        // turns it on, a following "[tool.black]" turns it off again, and "[*.py]" covers the way
        // .editorconfig names its sections.
        in_isort = section == "isort" || section == "tool:isort" ||
                   section == "tool.isort" || section == "settings" ||
                   section.find("*.py") != std::string::npos;
        continue;
      }
      if (in_isort && RE2::FullMatch(line, kProfile)) return true;
    }
  }
  return false;
}

// True for a linter that comes with its runtime and has no package, download or tool of its own.
// The constructor uses this to let such a linter through when it is named explicitly, although it
// is pinned to the system version.
bool IsRuntimeProvided(const lint::LinterDefinition& definition) {
  return definition.runtime.has_value() && !definition.package &&
         definition.packages.empty() && definition.download.empty() &&
         definition.tools.empty() && !definition.main_tool;
}

}  // namespace

// Asks whether the entry that enables this linter belongs to the file the caller wants changed.
// Without apply_to the choice of file is left to EnabledEntryLiesInApplyTo.
bool ValidateLinterApplyTo(const lint::proto::v1::LintConfig& lint,
                           const fs::path& repo_root, std::string_view name,
                           const std::optional<fs::path>& apply_to) {
  return EnabledEntryLiesInApplyTo(lint, kLintEnabledField, "linter", name,
                                   repo_root, apply_to);
}

// Fills to_upgrade_ with enabled linters and, when names are given, enable_candidates_ with those
// named but not enabled. Without names the candidates come later, from the repository scan. Throws
// a user exception when a name is unknown, so no task has been queued by then.
UpgradeLintersRunner::UpgradeLintersRunner(
    context::AppContext& app, base::AbstractStatusReporter& reporter,
    const std::vector<std::string>& names, bool bypass_validated,
    std::optional<fs::path> apply_to)
    : app_(app),
      torvy_(app.TryGetTorvyContext()),
      repo_root_(app.paths ? app.paths->repo_root : fs::path()),
      lint_context_(std::make_unique<lint::LintContext>(
          app, lint::SessionType::kCli, std::nullopt, false,
          std::vector<std::string>{})),
      tasks_(std::make_unique<base::TaskManager>(&reporter)),
      bypass_validated_(bypass_validated),
      apply_to_(std::move(apply_to)) {
  std::shared_ptr<const config::proto::v1::TorvyConfig> config =
      app.TryGetTorvyConfigPb();
  const lint::proto::v1::LintConfig empty;
  const lint::proto::v1::LintConfig& lint = config ? config->lint() : empty;
  // FindOwnDirectConfig needs these names: a file that several tools share does not show that a
  // particular one is in use.
  for (const auto& shared : lint.shared_configs()) {
    shared_config_files_.insert(shared.file());
  }
  has_compile_commands_ = HasCompileCommandsDatabase(lint, repo_root_);
  // One linter object per name: an enabled command's when there is one.
  LinterSet all;
  for (const auto& [name, linter] : lint_context_->linters()) {
    auto [it, inserted] = all.try_emplace(name, linter.get());
    // The linters are held by name with possible repeats, so one name can stand for several
    // commands. The first is kept unless it is off and a later one is on.
    if (!inserted && !IsEnabled(*it->second) && IsEnabled(*linter)) {
      it->second = linter.get();
    }
  }
  const auto in_apply_to = [&](const std::string& name) {
    return ValidateLinterApplyTo(lint, repo_root_, name, apply_to_);
  };

  // Without names, linters pinned to the system version are left out silently. The branch for
  // explicit names logs why it skips one.
  if (names.empty()) {
    for (const auto& [name, linter] : all) {
      if (!IsEnabled(*linter) || linter->IsPinnedToSystemVersion()) continue;
      if (in_apply_to(name)) to_upgrade_.emplace(name, linter);
    }
    return;
  }
  // From here on the user's choice replaces detection, and ScanRepoTask leaves the repository
  // unscanned.
  explicit_names_ = true;
  std::set<std::string> unknown;
  for (const std::string& name : names) {
    auto it = all.find(name);
    if (it == all.end()) {
      unknown.insert(name);
      continue;
    }
    const lint::Linter* linter = it->second;
    if (!IsEnabled(*linter)) {
      // Neither the pin nor apply_to is checked here, as both checks concern linters that are
      // already enabled.
      enable_candidates_.emplace(name, linter);
      continue;
    }
    if (linter->IsPinnedToSystemVersion() &&
        !IsRuntimeProvided(linter->definition())) {
      spdlog::info("Skipping upgrade; {} is pinned to system version", name);
      continue;
    }
    if (in_apply_to(name)) {
      to_upgrade_.emplace(name, linter);
    } else {
      spdlog::debug("Skipping upgrade; {} is not in {}", name,
                    (apply_to_ ? *apply_to_ : DefaultApplyToFile()).string());
    }
  }
  // Thrown after the loop so that one message lists all the unknown names, sorted and without
  // repeats.
  if (!unknown.empty()) {
    base::ThrowUserException("Unknown {}: {}",
                             unknown.size() == 1 ? "linter" : "linters",
                             absl::StrJoin(unknown, ", "));
  }
}

// Defined here because destroying the unique_ptr members needs LintContext and TaskManager as
// complete types.
UpgradeLintersRunner::~UpgradeLintersRunner() = default;

// Queues the scan as a single task; nothing runs until RunTasks. As it is the sole task of the
// first run, the scan methods write to the members without locking.
void UpgradeLintersRunner::ScanRepoTask(bool only_detected_fmt,
                                        bool only_detected_lint) {
  spdlog::debug("ScanRepoTask");
  tasks_->AddTask({.key = {"Analyzing repository", "torvy::environment"},
                   .type = torvy::proto::v1::JOB_TYPE_PREPARE,
                   .name = "scanning all files"},
                  [this, only_detected_fmt, only_detected_lint] {
                    // With explicit names, sample_files_ and file_type_counts_ stay empty, so
                    // those linters get no trial run and no file counts.
                    if (!explicit_names_) {
                      // ScanFiles has to come first, since it fills enable_candidates_. The two
                      // scans after it take linters out again when other evidence shows the
                      // project uses them, and SortCandidates judges what is left.
                      ScanFiles();
                      ScanSharedConfigs();
                      ScanPreCommitConfig();
                    }
                    SortCandidates(only_detected_fmt, only_detected_lint);
                  });
}

// Collects linters that are not enabled but match files in the repository. For each it records how
// many files of each type match and one sample file per directory, from which TrialFiles later
// chooses.
void UpgradeLintersRunner::ScanFiles() {
  std::shared_ptr<source_control::SourceControl> source_control =
      app_.GetSourceControl();
  const lint::LinterQueryOptions options{.session_type =
                                             lint::SessionType::kCli};
  // A linter and path pair counts once, however often it is listed.
  std::set<std::pair<std::string, std::string>> counted;
  for (const base::RelativePath& file : source_control::ListExistingFiles(
           *source_control, {base::RelativePath()}, {})) {
    for (const lint::LinterQueryResult& result :
         lint_context_->GetLintersFor({file}, options)) {
      // Ignored, LFS, empty or too large files do not count.
      if (result.linter_applies_state != lint::kApplies) continue;
      const lint::Linter& linter = *result.linter;
      const lint::LinterDefinition& definition = linter.definition();
      // Linters already enabled are handled through to_upgrade_, and those explicitly disabled are
      // not offered again.
      if (!linter.command().enabled || definition.enabled ||
          definition.disabled) {
        continue;
      }
      enable_candidates_.try_emplace(definition.name, &linter);
      // The listing comes in no fixed order; the choice must not follow it.
      base::RelativePath& first =
          sample_files_[definition.name][result.path.ParentPath()];
      // Keeps the smallest path of each directory. If src/b.sh is listed before src/a.sh, the
      // sample for src ends up as src/a.sh. A new map entry starts out empty and takes the first
      // path it gets.
      if (first.empty() || result.path < first) first = result.path;
      // Several commands of one linter can match the same file; without this check the file would
      // be added to the count once for each of them.
      if (!counted.emplace(definition.name, result.path.string()).second) {
        continue;
      }
      const std::string& type = result.file_group_name.empty()
                                    ? std::string(kAnyFileType)
                                    : result.file_group_name;
      file_type_counts_[definition.name][type] += result.num_files;
    }
  }
}

// Looks in files that many tools share for sections naming a linter. The configured pattern is
// matched against each whole line, and its first group gives the linter's name. A linter found
// this way goes to to_enable_shared_config_ and so skips the filters of SortCandidates.
void UpgradeLintersRunner::ScanSharedConfigs() {
  std::shared_ptr<const config::proto::v1::TorvyConfig> config =
      app_.TryGetTorvyConfigPb();
  if (!config) return;
  const auto& shared = config->lint().shared_configs();
  spdlog::debug("Checking for any of {} shared configs", shared.size());
  const fs::path root = app_.GetSourceControl()->root().path();
  for (const auto& entry : shared) {
    const fs::path path = root / entry.file();
    std::error_code error;
    if (!fs::exists(path, error)) continue;
    const std::string text = base::ReadRegularFile(path);
    const RE2 pattern(entry.regex());
    // A pattern that does not compile, or has no group to take the name from, makes the entry
    // useless and it is skipped.
    if (!pattern.ok() || pattern.NumberOfCapturingGroups() < 1) continue;
    // The "<=" also tries the empty line after a final newline. The loop still ends, because start
    // becomes text.size() + 1 after that line.
    for (size_t start = 0; start <= text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + start, end - start);
      start = end + 1;
      std::string name;
      if (!RE2::FullMatch(line, pattern, &name)) continue;
      // "[tool.pylint.format]" is pylint's too.
      if (!lint_context_->linters().contains(name) &&
          name.find('.') != std::string::npos) {
        // The cut is made at the first dot, and only when the full text is no linter's name: a
        // captured "pylint.format" becomes "pylint", while a linter with a dot in its name keeps
        // it.
        name.erase(name.find('.'));
      }
      for (auto [it, end] = lint_context_->linters().equal_range(name);
           it != end; ++it) {
        const lint::Linter& linter = *it->second;
        if (linter.definition().disabled || !linter.command().enabled) continue;
        // Taken out of the candidates so that SortCandidates does not put the same linter in a
        // second set.
        enable_candidates_.erase(name);
        to_enable_shared_config_.try_emplace(name, &linter);
        break;
      }
    }
  }
}

// Splits the remaining candidates. One with a configuration of its own counts as already in use,
// and one without is suggested if the files alone justify it. The flags cut the second group down:
// with only_detected_fmt set, a formatter that has no configuration is dropped, and
// only_detected_lint does the same for the other linters.
void UpgradeLintersRunner::SortCandidates(bool only_detected_fmt,
                                          bool only_detected_lint) {
  for (const auto& [name, linter] : enable_candidates_) {
    const lint::SuggestIf suggest = linter->definition().suggest_if;
    if (FindOwnDirectConfig(*linter)) {
      if (suggest == lint::SuggestIf::kConfigPresent ||
          suggest == lint::SuggestIf::kFilesPresent) {
        already_using_.emplace(name, linter);
      }
      // A linter with its own settings does not reach to_enable_, whatever its suggest_if says.
      // QueryVersion looks up a recommended configuration for that set alone, so the project's
      // settings are not given a rival there.
      continue;
    }
    if (suggest != lint::SuggestIf::kFilesPresent) continue;
    const bool formatter = linter->command().kind == lint::CommandKind::kFormat;
    if ((formatter && only_detected_fmt) ||
        (!formatter && only_detected_lint)) {
      continue;
    }
    to_enable_.emplace(name, linter);
  }
}

// Treats a linter that already runs as a pre-commit hook as one the project uses. It moves from
// the candidates to to_enable_shared_config_, past the filters of SortCandidates. A hook for a
// linter that is not a candidate changes nothing.
void UpgradeLintersRunner::ScanPreCommitConfig() {
  std::set<std::string> ids;
  for (const lint::PreCommitHook& hook : lint::PreCommitHooks(repo_root_)) {
    ids.insert(hook.id);
  }
  if (ids.empty()) return;
  // A hook is named after its tool, or after the tool and what it does
  // ("sqlfluff-lint", "black-jupyter"); "flake8-docs" may be anything.
  const auto names_linter = [&ids](const std::string& name) {
    // The empty suffix covers a hook named exactly like the tool. For "black" a hook id of "black"
    // or "black-jupyter" matches, and "black-extra" does not.
    for (const char* suffix :
         {"", "-lint", "-fix", "-format", "-check", "-jupyter"}) {
      if (ids.contains(name + suffix)) return true;
    }
    return false;
  };
  for (auto it = enable_candidates_.begin(); it != enable_candidates_.end();) {
    if (names_linter(it->first)) {
      spdlog::debug("{} runs in the pre-commit configuration", it->first);
      to_enable_shared_config_.try_emplace(it->first, it->second);
      // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
      it = enable_candidates_.erase(it);
    } else {
      ++it;
    }
  }
}

// Looks for a configuration that the linter's plugin supplies for use next to the given formatter.
// For prettier it tries "beside-prettier" in the plugin's directory for the definition, with each
// of the linter's configuration names in turn. Returns nothing when there is no plugin directory
// or no such file.
std::optional<fs::path> UpgradeLintersRunner::BesideFormatterConfig(
    const lint::Linter& linter, std::string_view formatter) const {
  const lint::LinterDefinition& definition = linter.definition();
  std::optional<fs::path> plugin_dir;
  try {
    plugin_dir = torvy_->TryGetPluginDirForLinter(definition.name);
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
  if (!plugin_dir) return std::nullopt;
  // The plugin keeps it in a directory named after the formatter, under the
  // name of one of the linter's own configuration files.
  for (const auto& [path, unused] : definition.direct_configs) {
    const fs::path candidate =
        (*plugin_dir / definition.autogenerated_definition_path /
         fmt::format("beside-{}", formatter) / path.path())
            .lexically_normal();
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

// Returns the name of the first file at the repository root that shows the linter is configured
// here, or nothing. Shared files are passed over, and .editorconfig and package.json count only if
// they hold a key that belongs to this linter.
std::optional<std::string> UpgradeLintersRunner::FindOwnDirectConfig(
    const lint::Linter& linter) const {
  for (const auto& [path, config] : linter.definition().direct_configs) {
    const std::string name = path.string();
    if (shared_config_files_.contains(name)) continue;
    std::error_code error;
    // symlink_status looks at the link itself, so a configuration file that is a dangling symlink
    // still counts as present.
    if (!fs::exists(fs::symlink_status(repo_root_ / name, error))) continue;
    if (name == ".editorconfig" &&
        !EditorConfigNamesLinter(repo_root_ / name, linter.definition().name)) {
      continue;
    }
    return name;
  }
  // Under a key of package.json, which is every npm project's.
  const std::optional<std::string_view> key =
      lint::PackageJsonSettingsKey(linter.definition().name);
  if (key && runtimes::PackageJsonHasKey(repo_root_, *key)) {
    return "package.json";
  }
  return std::nullopt;
}

// Returns a message for the user when the linter could not work on this machine or in this
// project, and nothing when no obstacle is found. The database check comes first because its
// answer is already known, whereas the check after it is given a time limit to run in.
std::optional<std::string> UpgradeLintersRunner::WhyNotRunnable(
    const lint::Linter& linter) const {
  const lint::LinterDefinition& definition = linter.definition();
  if (definition.query_compile_commands && !has_compile_commands_) {
    return fmt::format(
        "{} needs a compile-commands database (compile_commands.json at the "
        "root or below build/; CMake writes one with "
        "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON)",
        definition.name);
  }
  return lint::WhyNotInstalledHere(linter, kRunnableCheckTimeoutMs);
}

// Picks the files for the trial runs so that different settings files get tried. Sample files are
// grouped by the nearest settings file above them, one file stands for each group, and at most
// kMaxTrials groups are used, those with settings closest to the root first. Returns nothing if
// the scan recorded no files for the linter.
std::vector<base::RelativePath> UpgradeLintersRunner::TrialFiles(
    const lint::Linter& linter) const {
  const auto found = sample_files_.find(linter.definition().name);
  if (found == sample_files_.end()) return {};
  // The settings file a directory's files meet first looking upwards, ""
  // for none; directories share their parents' answers.
  std::map<base::RelativePath, std::string> settings_of;
  const auto settings = [&](const base::RelativePath& directory) {
    std::vector<base::RelativePath> walked;
    std::string settings_file;
    for (base::RelativePath current = directory;;
         current = current.ParentPath()) {
      // An answer known from an earlier walk ends this one. Once src has been resolved, a walk
      // from src/lib checks src/lib itself and then takes over the answer for src.
      if (const auto known = settings_of.find(current);
          known != settings_of.end()) {
        settings_file = known->second;
        break;
      }
      walked.push_back(current);
      for (const auto& [name, unused] : linter.definition().direct_configs) {
        std::error_code error;
        const base::RelativePath path = current / name;
        if (fs::exists(fs::symlink_status(repo_root_ / path.path(), error))) {
          settings_file = path.string();
          break;
        }
      }
      // The empty path is the repository root, so the walk ends there after checking it, with ""
      // if nothing was found.
      if (!settings_file.empty() || current.empty()) break;
    }
    // All directories passed on the way up share the result, as none of them had a nearer settings
    // file.
    for (const base::RelativePath& path : walked) {
      settings_of.emplace(path, settings_file);
    }
    return settings_file;
  };
  // By the depth of the settings file, then its path; its first file.
  std::map<std::pair<size_t, std::string>, base::RelativePath> groups;
  for (const auto& [directory, file] : found->second) {
    std::string settings_file = settings(directory);
    const fs::path parent = fs::path(settings_file).parent_path();
    // The depth is the number of directories above the settings file: 0 for "" and for a file at
    // the root, 1 for "src/x.cfg", 2 for "src/lib/x.cfg". It has to be worked out before
    // settings_file is moved into the key.
    const size_t depth = std::distance(parent.begin(), parent.end());
    auto [group, inserted] =
        groups.try_emplace({depth, std::move(settings_file)}, file);
    // Files from several directories can fall into one group; the smallest path wins, so the
    // choice is the same on every run.
    if (!inserted && file < group->second) group->second = file;
  }
  std::vector<base::RelativePath> files;
  for (const auto& [unused, file] : groups) {
    if (files.size() == kMaxTrials) break;
    files.push_back(file);
  }
  return files;
}

// Runs the tool on its trial files and returns the first failure. Nothing means that no trial
// failed or that none could be made, so it does not prove that the tool works.
std::optional<std::string> UpgradeLintersRunner::WhyItFailsHere(
    const lint::Linter& candidate) {
  const lint::LinterDefinition& definition = candidate.definition();
  // Only a tool that is here already runs without an install first; one
  // that reads compile commands needs the build's, not a trial's.
  if (!definition.InstallsNothing() || definition.runtime.has_value() ||
      definition.query_compile_commands) {
    return std::nullopt;
  }
  for (const base::RelativePath& file : TrialFiles(candidate)) {
    if (std::optional<std::string> failure = TrialRun(candidate, file)) {
      return failure;
    }
  }
  return std::nullopt;
}

// Runs the linter on one file with the repository's settings and returns a message if the tool
// itself fails. What Lint returns is not looked at, so findings in the file do not count as a
// failure. Trouble in setting up the trial is logged and also yields nothing.
std::optional<std::string> UpgradeLintersRunner::TrialRun(
    const lint::Linter& candidate, const base::RelativePath& file) {
  const lint::LinterDefinition& definition = candidate.definition();
  spdlog::debug("Trial run of {} on {}", definition.name, file.string());
  try {
    std::shared_ptr<lint::SessionContext> session;
    {
      // Tasks for several linters can get here together. The first builds the session and the rest
      // share it; the lock covers the creation and the copying of the pointer, not the run.
      std::lock_guard lock(trial_mutex_);
      if (!trial_session_) {
        lint::SessionOptions options;
        options.skip_upstream = true;
        options.session_type = lint::SessionType::kCli;
        trial_session_ = std::make_shared<lint::SessionContext>(app_, options);
      }
      session = trial_session_;
    }
    const lint::LintContext& context = *session->GetLintContext();
    const lint::Linter* linter = nullptr;
    // The session has a lint context of its own, so the candidate's counterpart must be found
    // there. The name alone may stand for several commands, hence the comparison of the command
    // name.
    for (auto [it, end] = context.linters().equal_range(definition.name);
         it != end; ++it) {
      if (it->second->command_name() == candidate.command_name()) {
        linter = it->second.get();
      }
    }
    if (linter == nullptr) return std::nullopt;
    std::shared_ptr<lint::ExecutionContext> execution =
        lint::ExecutionContext::Create(context, {}, repo_root_.string(),
                                       session, "", false, 1);
    lint::LintAction action;
    action.paths.push_back(file);
    action.linter = linter->name();
    action.command = linter->command_name();
    // Each trial has a limit of one minute, so the five allowed for a linter add up to five
    // minutes at most.
    action.time_limit_ms = kRunnableCheckTimeoutMs;
    const base::AbsolutePath root(repo_root_);
    // As a run does, in a sandbox that sees the settings files: a formatter
    // rewrites a copy there, never the file.
    lint::KnownInputs inputs;
    inputs.try_emplace(file, lint::LinterInputType::kIncludeScan);
    const lint::Sandbox sandbox = lint::PrepareSandbox(
        *linter, action, root, {&inputs},
        lint::SandboxContext{.paths = app_.paths.get(), .whole_tree = true});
    linter->Lint(*execution, root, sandbox.run_root, root, action, nullptr);
  } catch (const lint::LintActionException& e) {
    std::string message = e.tool_output();
    // When the tool printed nothing, the nested exception may tell the cause. rethrow_if_nested
    // does nothing if there is none, and the message then stays empty.
    if (message.empty()) {
      try {
        std::rethrow_if_nested(e);
      } catch (const std::exception& nested) {
        message = nested.what();
      }
    }
    // One line under another.
    absl::StrReplaceAll({{"\n", "\n    "}}, &message);
    return fmt::format(
        "{} fails on {} with this repository's settings:\n    {}",
        definition.name, file.string(), message);
  } catch (const std::exception& e) {
    // A trial that cannot be set up says nothing about the tool.
    spdlog::info("No trial run of {}: {}", definition.name, e.what());
  }
  return std::nullopt;
}

// The first reason noted for a linter is kept. It takes enables_mutex_ itself, so a caller must
// not hold that mutex already; QueryVersion calls it before taking any lock.
void UpgradeLintersRunner::NoteNotEnabled(const std::string& name,
                                          std::string reason) {
  std::lock_guard lock(enables_mutex_);
  not_enabled_.try_emplace(name, std::move(reason));
}

// Queues one version query for each linter in the four sets. The scan must have finished, since it
// fills three of them. The known-good versions are fetched for all names in one call, before any
// task is queued.
void UpgradeLintersRunner::QueryVersionTasks() {
  spdlog::debug(
      "QueryVersionTasks: to_upgrade={}, already_using={}, to_enable={}, "
      "to_enable_shared_config={}",
      to_upgrade_.size(), already_using_.size(), to_enable_.size(),
      to_enable_shared_config_.size());
  std::set<std::string> names;
  for (const LinterSet* set : {&to_upgrade_, &already_using_, &to_enable_,
                               &to_enable_shared_config_}) {
    for (const auto& [name, linter] : *set) names.insert(name);
  }
  std::map<std::string, std::string> validated;
  {
    GetReleaseRunner runner = clients::MakeReleaseRunner(app_);
    validated = QueryValidatedVersions(runner, names, bypass_validated_);
  }
  for (const LinterSet* set : {&to_upgrade_, &already_using_, &to_enable_,
                               &to_enable_shared_config_}) {
    for (const auto& [name, linter] : *set) {
      std::optional<std::string> version;
      if (auto it = validated.find(name); it != validated.end()) {
        version = it->second;
      }
      // AddTask leaves the queue's size unchanged when the key is already present, which is how a
      // repeated name is noticed below.
      const size_t before = tasks_->size();
      // The runtime is filled in below, before any task runs.
      auto runtime = std::make_shared<const runtimes::Runtime*>(nullptr);
      // RuntimeForQuery needs the finished task and the task needs the runtime, so the lambda
      // holds a shared cell that is written afterwards. The cell is read when the task runs, by
      // which time it has its value.
      std::shared_ptr<base::TaskContextBase> query = tasks_->AddTask(
          {.key = {"Querying latest versions",
                   fmt::format("query-latest-metadata-{}", name)},
           .type = torvy::proto::v1::JOB_TYPE_PREPARE,
           .name = name},
          [this, linter, version, runtime] {
            QueryVersion(*linter, version, *runtime);
          });
      // A linter in two sets keeps the task of the first.
      if (tasks_->size() == before) continue;
      *runtime = RuntimeForQuery(*linter, query);
    }
  }
}

// Returns the runtime the version query should use. A runtime that is not enabled is replaced by
// an enabled copy, kept by name in query_runtimes_ so that linters with the same runtime share it
// and it outlives the tasks. It is called while tasks are being queued, before they run, so the
// map needs no lock.
const runtimes::Runtime* UpgradeLintersRunner::RuntimeForQuery(
    const lint::Linter& linter,
    const std::shared_ptr<base::TaskContextBase>& query) {
  const runtimes::Runtime* runtime = linter.resolved_runtime();
  if (runtime == nullptr || !runtime->SupportsQueryLatestVersion()) {
    return runtime;
  }
  if (!runtime->IsEnabled()) {
    auto& copy = query_runtimes_[runtime->name()];
    if (!copy) {
      spdlog::debug("Enabling runtime {} so we can use it to query versions",
                    runtime->name());
      runtimes::RuntimeConfig config = runtime->GetConfig();
      // The two steps build on each other. An unspecified system version becomes kIgnored, and
      // without a download that becomes kAllowed. With a download it stays kIgnored, and the
      // download is used.
      if (config.system_version == runtimes::SystemVersion::kUnspecified) {
        config.system_version = runtimes::SystemVersion::kIgnored;
      }
      // Without a download only the system's copy can answer.
      if (config.download.empty() &&
          config.system_version == runtimes::SystemVersion::kIgnored) {
        config.system_version = runtimes::SystemVersion::kAllowed;
      }
      config.enabled = true;
      try {
        copy = torvy_->CreateRuntime(config, nullptr);
      } catch (const std::exception& e) {
        spdlog::error("Cannot enable runtime {} to query versions: {}",
                      runtime->name(), e.what());
        // Removes the empty entry that operator[] made, which also leaves the reference "copy"
        // dangling, so the function must return at once. The runtime goes back still disabled,
        // with no preparation queued.
        query_runtimes_.erase(runtime->name());
        return runtime;
      }
    }
    runtime = copy.get();
  }
  runtime->PrepareTask(*tasks_, kRuntimePrepareTimeoutMs)->AddDependency(query);
  return runtime;
}

// The task for one linter. One about to be enabled must first pass the checks for running here;
// then the versions are queried and the outcome stored, as an upgrade for members of to_upgrade_
// and as a version to enable for the rest. Several of these run at once, so the slow checks and
// the linter's own query come before the first lock.
void UpgradeLintersRunner::QueryVersion(
    const lint::Linter& linter, const std::optional<std::string>& validated,
    const runtimes::Runtime* runtime) {
  const std::string& name = linter.definition().name;
  if (!to_upgrade_.contains(name)) {
    // Enabled, a linter that cannot run would fail every check.
    if (std::optional<std::string> reason = WhyNotRunnable(linter)) {
      NoteNotEnabled(name, std::move(*reason));
      return;
    }
    if (std::optional<std::string> reason = WhyItFailsHere(linter)) {
      NoteNotEnabled(name, std::move(*reason));
      return;
    }
  }
  std::optional<std::string> hint = validated;
  // Upgraded too, such a linter moves only as far as the project does, and
  // only to versions of ours.
  lint::ProjectVersionChoice own =
      lint::ProjectVersion(linter.definition(), repo_root_);
  // An upgrade never moves to a version of the project's that no lock of
  // ours pins: it may not exist, or be older than the one enabled.
  if (own.note && to_upgrade_.contains(name)) return;
  // The project's own version takes precedence over the validated one as the hint for the query.
  if (own.version) hint = own.version;
  GetReleaseRunner runner = clients::MakeReleaseRunner(app_);
  lint::LinterMetadata metadata =
      lint::QueryLatestMetadata(linter, hint, runner, runtime);
  // Locks are taken in the order query, enables, tools. Another order elsewhere could deadlock two
  // tasks.
  std::lock_guard query_lock(query_mutex_);
  if (to_upgrade_.contains(name)) {
    if (metadata.UpgradeAvailable()) {
      upgrade_results_.insert_or_assign(name, std::move(metadata));
    }
    return;
  }
  std::optional<std::string> target = metadata.TargetVersion();
  // The configuration refuses a version for such a linter, known-good or not.
  if (linter.definition().InstallsNothing()) target = "";
  if (!target) return;
  std::lock_guard enables_lock(enables_mutex_);
  enable_versions_.insert_or_assign(name, *target);
  // The note is about the project's version, so it is kept only if that version is the one chosen.
  if (own.note && own.version == *target) {
    enable_notes_.insert_or_assign(name, *own.note);
  }
  if (to_enable_.contains(name)) {
    lint::RecommendedConfig config =
        lint::GetRecommendedConfigToDump(linter, *target);
    if (config.plugin_config || config.other_config) {
      recommended_configs_.insert_or_assign(
          name,
          Recommended{
              .config_file = config.plugin_config,
              .config_name = config.other_config
                                 ? std::optional(config.other_config->string())
                                 : std::nullopt});
    }
  }
  // The tools the linter relies on must be enabled along with it. Its own name in the list is
  // skipped, as are tools that are already enabled.
  for (const std::string& tool_name : linter.definition().tools) {
    if (tool_name == name) continue;
    const tools::Tool* tool = torvy_->FindTool(tool_name);
    if (tool == nullptr) {
      // One unknown tool is kept for each linter, the first in the list, and MoveResults reports
      // it as an error.
      unknown_tools_.try_emplace(name, tool_name);
      continue;
    }
    if (tool->IsEnabled()) continue;
    // A tool that is not enabled has no version of its own yet.
    std::string version = tool->settings().version.empty()
                              ? tool->settings().known_good_version
                              : tool->settings().version;
    if (tool->SupportsQueryLatestVersion()) {
      GetReleaseRunner tool_runner = clients::MakeReleaseRunner(app_);
      if (auto latest = tool->QueryLatestVersion(tool_runner).version) {
        version = *latest;
      }
    }
    std::lock_guard tools_lock(tools_mutex_);
    tool_enable_versions_.insert_or_assign(tool_name, version);
  }
}

// Runs what is queued and returns when it is finished. GetLatestLinters calls it twice, since the
// version queries depend on what the scan found.
void UpgradeLintersRunner::RunTasks() {
  base::TaskExecutor executor(kLinterTaskThreads, nullptr);
  executor.Execute(*tasks_);
  executor.Wait();
}

// Settles conflicts between linters and then copies the results to the caller's maps. It must run
// after the last RunTasks, as it uses the members without locking. Entries the caller's maps
// already hold under the same name are kept where try_emplace is used.
void UpgradeLintersRunner::MoveResults(
    UpgradeState::Map<UpgradeState::LinterUpgradeEntry>& check_enables,
    UpgradeState::Map<UpgradeState::LinterUpgradeEntry>& check_upgrades,
    UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& check_errors,
    UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& check_not_enabled,
    UpgradeState::SharedUpdater& tool_enables) {
  // The linter of that name, when it is or is about to be enabled.
  const auto on = [&](std::string_view name) -> const lint::Linter* {
    // A name can have several commands, so the search goes on until one is enabled. If the name is
    // in enable_versions_, the first one will do.
    for (auto [it, end] =
             lint_context_->linters().equal_range(std::string(name));
         it != end; ++it) {
      if (enable_versions_.contains(std::string(name)) ||
          IsEnabled(*it->second)) {
        return it->second.get();
      }
    }
    return nullptr;
  };
  // black and isort's default profile rewrite each other's imports for ever.
  if (enable_versions_.contains("isort") && on("black") != nullptr &&
      !IsortUsesBlackProfile(repo_root_)) {
    // This has to happen before the loops below, so that isort is reported as not enabled and gets
    // no entry among the enables. An isort that was already enabled is not in enable_versions_ and
    // is left alone.
    enable_versions_.erase("isort");
    not_enabled_.try_emplace(
        "isort",
        "isort would undo black's formatting: its settings lack "
        "profile = \"black\" (add it to isort's section)");
  }
  // Prettier lays Markdown out its own way, which markdownlint's rules on
  // layout flag for ever. Without settings of its own, markdownlint gets
  // those rules off.
  if (const lint::Linter* markdownlint = on("markdownlint");
      markdownlint != nullptr && enable_versions_.contains("markdownlint") &&
      !markdownlint->FindDirectConfig()) {
    const lint::Linter* prettier = on("prettier");
    // The two branches differ in kind, so the result is a temporary vector, which the reference
    // keeps alive to the end of the block.
    const auto& types = prettier != nullptr ? prettier->definition().files
                                            : std::vector<std::string>();
    if (std::find(types.begin(), types.end(), "markdown") != types.end()) {
      if (std::optional<fs::path> style =
              BesideFormatterConfig(*markdownlint, "prettier")) {
        // Replaces any recommendation that QueryVersion stored for markdownlint.
        recommended_configs_.insert_or_assign(
            "markdownlint", Recommended{.config_file = *style});
      }
    }
  }
  for (const auto& [name, reason] : not_enabled_) {
    check_not_enabled.try_emplace(
        name, UpgradeState::UpgradeErrorEntry{.error_message = reason});
  }
  for (auto& [name, result] : upgrade_results_) {
    UpgradeState::LinterUpgradeEntry entry;
    for (const lint::PackageVersion& package : result.packages) {
      // Packages without a known latest version, or already at it, are left out.
      if (package.latest_version &&
          *package.latest_version != package.current_version) {
        entry.packages.insert_or_assign(
            package.name,
            UpgradeState::UpgradeEntry{.latest = package.latest_version,
                                       .current = package.current_version});
      }
    }
    const std::optional<std::string> target = result.TargetVersion();
    // Newer packages alone keep the linter at its own version.
    if (result.UpgradeAvailable() && !result.pinned && target) {
      entry.linter = {.latest = *target, .current = result.current_version};
    } else if (!entry.packages.empty()) {
      // For a linter pinned at 1.2.0 with a package going from 2.0.0 to 2.1.0, the entry shows
      // 1.2.0 as both latest and current, and the package carries the change. With no newer
      // package either, the linter is not listed.
      entry.linter = {.latest = result.current_version,
                      .current = result.current_version};
    } else {
      continue;
    }
    check_upgrades.try_emplace(name, std::move(entry));
  }
  for (const auto& [name, version] : enable_versions_) {
    UpgradeState::LinterUpgradeEntry entry;
    // An empty version leaves "latest" unset, which is the case for linters that install nothing.
    if (!version.empty()) entry.linter.latest = version;
    if (auto it = recommended_configs_.find(name);
        it != recommended_configs_.end()) {
      entry.config_file = it->second.config_file;
      entry.config_name = it->second.config_name;
    }
    if (auto it = file_type_counts_.find(name); it != file_type_counts_.end()) {
      for (const auto& [type, count] : it->second) {
        entry.file_type_counts.insert_or_assign(type, count);
      }
    }
    if (auto it = enable_notes_.find(name); it != enable_notes_.end()) {
      entry.note = it->second;
    }
    check_enables.try_emplace(name, std::move(entry));
  }
  for (const auto& [name, tool] : unknown_tools_) {
    check_errors.try_emplace(
        name,
        UpgradeState::UpgradeErrorEntry{
            .error_message = fmt::format(
                "Linter {} needs tool {}, which is not defined", name, tool)});
  }
  for (const auto& [name, version] : tool_enable_versions_) {
    UpgradeState::ToolUpgradeEntry entry;
    if (!version.empty()) entry.tool.latest = version;
    tool_enables.InsertToolEnable(name, std::move(entry));
  }
}

// The order of the calls is fixed: the scan is queued and run before the queries are queued,
// because those are made from the sets the scan fills. The results are moved after the second run.
// An unknown name in "names" throws from the constructor and leaves the output maps untouched.
void GetLatestLinters(
    context::AppContext& app, base::AbstractStatusReporter& reporter,
    const std::vector<std::string>& names, bool bypass_validated,
    const std::optional<fs::path>& apply_to,
    UpgradeState::Map<UpgradeState::LinterUpgradeEntry>& check_enables,
    UpgradeState::Map<UpgradeState::LinterUpgradeEntry>& check_upgrades,
    UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& check_errors,
    UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& check_not_enabled,
    UpgradeState::SharedUpdater& tool_enables, bool only_detected_fmt,
    bool only_detected_lint) {
  UpgradeLintersRunner runner(app, reporter, names, bypass_validated, apply_to);
  runner.ScanRepoTask(only_detected_fmt, only_detected_lint);
  runner.RunTasks();
  runner.QueryVersionTasks();
  runner.RunTasks();
  runner.MoveResults(check_enables, check_upgrades, check_errors,
                     check_not_enabled, tool_enables);
}

}  // namespace torvy::cli
