/*
 * Chooses the version a linter should run at and the configuration file a plugin recommends for
 * it. QueryLatestMetadata asks its sources in a fixed order and stops at the first that settles
 * the matter: the project's direct configuration, the caller's hint, the main tool, the runtime's
 * packages, then the download. ProjectVersion is a separate path that works from the repository's
 * npm files, pre-commit hooks and ESLint settings. GetRecommendedConfigToDump finds a plugin's
 * file and DumpRecommendedConfig then copies it, unless the project has one already. Nothing is
 * remembered here between calls; the release runner is handed down so that one query can share it.
 */
#include "torvy/cli/lint/context/linter_metadata.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "absl/strings/str_join.h"
#include "torvy/base/download/download.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/strings/strings.h"
#include "torvy/base/version/range.h"
#include "torvy/base/version/version.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/lint/context/eslint_targets.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/releases/release_lookup.h"
#include "torvy/cli/runtimes/npm_locks.h"
#include "torvy/cli/runtimes/runtime.h"
#include "torvy/cli/tools/tool.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;

// Linters that run at the version the npm project installs: each major
// version of ESLint reads settings files of its own kind (9 and later
// refuse .eslintrc files), so another version fails on the project's.
constexpr std::string_view kProjectVersionLinters[] = {"eslint"};

// The major version to run for ESLint 8's own settings where the project
// names none.
constexpr uint64_t kEslintLegacyMajor = 8;

// The ESLint settings files directly in `dir`: flat ones, and ESLint 8's.
struct EslintSettingsSeen {
  bool flat = false;
  bool legacy = false;
};

// Sets flags and never clears them, so one `seen` can gather the findings of many directories.
// Links are not followed, so a dangling link counts as a settings file, while a name that cannot
// be examined counts as absent.
void LookForEslintSettings(const fs::path& dir, EslintSettingsSeen& seen) {
  std::error_code error;
  for (std::string_view name : kFlatEslintSettingsFiles) {
    if (fs::exists(fs::symlink_status(dir / name, error))) seen.flat = true;
  }
  for (std::string_view name : kLegacyEslintSettingsFiles) {
    if (fs::exists(fs::symlink_status(dir / name, error))) seen.legacy = true;
  }
}

// Whether the only ESLint settings of the project at `root` are ESLint 8's:
// at the root, or in the directories below it (a project whose JavaScript
// lives in web/ keeps them there). The walk leaves out hidden directories
// and installed packages, and stops after a bounded number of directories.
bool HasOnlyLegacyEslintSettings(const fs::path& root) {
  EslintSettingsSeen seen;
  LookForEslintSettings(root, seen);
  // package.json is consulted at the root alone, and just when the root holds no settings file.
  // The dereference relies on PackageJsonSettingsKey having an entry for "eslint".
  if (!seen.legacy && !seen.flat) {
    seen.legacy =
        runtimes::PackageJsonHasKey(root, *PackageJsonSettingsKey("eslint"));
  }
  constexpr size_t kMaxDirectories = 5000;
  size_t walked = 0;
  std::error_code error;
  fs::recursive_directory_iterator it(
      root, fs::directory_options::skip_permission_denied, error);
  // One flat file anywhere settles the answer as false, so the walk ends there. An error while
  // moving on ends it too, and the result then rests on what was seen so far.
  for (; !error && it != fs::recursive_directory_iterator() && !seen.flat;
       it.increment(error)) {
    // The iterator does not enter linked directories by default, but is_directory follows links,
    // so the second test is what keeps the linked directory itself from being searched.
    if (!it->is_directory(error) || it->is_symlink(error)) continue;
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') || name == "node_modules") {
      // Skipping the entry would leave out just its own files; this also keeps the walk from going
      // down into it.
      it.disable_recursion_pending();
      continue;
    }
    // Counted before the comparison: 5000 directories are searched, and the 5001st ends the walk.
    if (++walked > kMaxDirectories) break;
    LookForEslintSettings(it->path(), seen);
  }
  return seen.legacy && !seen.flat;
}

// The ESLint version a hook of the pre-commit configuration runs at: its
// repository's rev ("v8.56.0"), for a hook whose id is "eslint".
std::optional<base::Version> PreCommitEslintVersion(const fs::path& root) {
  // The first "eslint" hook whose rev parses wins. A rev such as a branch name does not parse and
  // the search goes on to later hooks.
  for (const PreCommitHook& hook : PreCommitHooks(root)) {
    if (hook.id != "eslint") continue;
    std::string_view rev = hook.rev;
    if (rev.starts_with('v')) rev.remove_prefix(1);
    if (std::optional<base::Version> version = base::Version::TryParse(rev)) {
      return version;
    }
  }
  return std::nullopt;
}

// Compares text and not version order, so "1.2" in the list does not match "1.2.0".
bool IsKnownBad(const LinterDefinition& definition,
                const std::string& version) {
  return std::find(definition.known_bad_versions.begin(),
                   definition.known_bad_versions.end(),
                   version) != definition.known_bad_versions.end();
}

// A download that failed to resolve counts as well. QueryLatestMetadata then reaches its download
// step, where the stored error is rethrown, and does not take the linter for one without any
// download.
bool HasDownload(const Linter& linter) {
  return linter.download().has_value() || linter.download_error() != nullptr;
}

// The main tool's items as package versions.
std::vector<PackageVersion> ToPackageVersions(
    const std::vector<tools::PackageUpdate>& updates) {
  std::vector<PackageVersion> out;
  for (const tools::PackageUpdate& update : updates) {
    out.push_back({update.name, update.current_version, update.latest_version});
  }
  return out;
}

// The reference points into the app context and must not outlive it.
const config::Paths& PathsOf(const Linter& linter) {
  const auto& paths = linter.context().app().paths;
  PRECONDITION(paths != nullptr);
  return *paths;
}

// Does not follow links: a dangling link exists here, so a name the project already uses is never
// taken as free. A path that cannot be examined counts as missing.
bool MetadataPathExists(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  return !error && fs::exists(status);
}

// Whether `path` resolves (links and ".." followed) to a regular file
// inside `dir`.
bool ResolvesInside(const fs::path& path, const fs::path& dir) {
  std::error_code error;
  const fs::path file = fs::canonical(path, error);
  if (error) return false;
  // The directory is resolved too. If it were itself reached through a link, the resolved file
  // would not lie under its unresolved name.
  const fs::path root = fs::canonical(dir, error);
  if (error) return false;
  // Works on whole path parts: /p/a/x against /p gives "a/x", while /p2/x gives "../p2/x" and is
  // refused, although the text "/p" starts both.
  const fs::path relative = file.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return false;
  // The directory itself gives "." above and gets this far; it is refused here because it is no
  // regular file.
  return fs::is_regular_file(file, error);
}

// Writes `content` into a new file at `target`; false when something is
// there already, even a link or one made by a racing process.
bool CreateExclusively(const fs::path& target, const std::string& content,
                       mode_t mode) {
  // O_CREAT with O_EXCL makes the check and the creation one step, so two processes cannot both
  // believe they made the file. O_CLOEXEC keeps the descriptor out of child processes started
  // meanwhile.
  const int fd =
      ::open(target.c_str(),
             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw base::ErrnoException("open", target.c_str(), errno);
  }
  std::string_view rest = content;
  // A write may take fewer bytes than offered, so the loop goes on with the remainder.
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno before the exception is built.
      const int error = errno;
      ::close(fd);
      ::unlink(target.c_str());
      throw base::ErrnoException("write", target.c_str(), error);
    }
    rest.remove_prefix(static_cast<size_t>(written));
  }
  // Some file systems report a failed write only at close. The incomplete file is removed, or a
  // later run would take it for the project's own configuration.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(target.c_str());
    throw base::ErrnoException("close", target.c_str(), error);
  }
  return true;
}

}  // namespace

// A validated version takes precedence even when it is the empty string, which QueryLatestMetadata
// sets for linters made of extra packages alone. The target is then empty and the packages decide.
bool LinterMetadata::UpgradeAvailable() const {
  const std::string& target =
      validated_version ? *validated_version : known_good_version;
  if (!target.empty() && target != current_version && !pinned) {
    const std::optional<base::Version> current =
        base::Version::TryParse(current_version);
    const std::optional<base::Version> wanted = base::Version::TryParse(target);
    // The texts differ but cannot be ordered, so the difference itself counts as an upgrade.
    if (!current || !wanted) return true;
    // An older target is none: with 2.0.0 installed and 1.9.0 as target, the answer is left to the
    // packages.
    if (*current < *wanted) return true;
  }
  // `pinned` holds back the linter's own version, not its packages. A package without a current
  // version has nothing to compare with and is passed over.
  for (const PackageVersion& package : packages) {
    if (package.latest_version && !package.current_version.empty() &&
        *package.latest_version != package.current_version) {
      return true;
    }
  }
  return false;
}

// The result can be a present but empty string, when the validated version is one. Callers have to
// tell that from nullopt.
std::optional<std::string> LinterMetadata::TargetVersion() const {
  if (validated_version) return validated_version;
  if (!known_good_version.empty()) return known_good_version;
  return std::nullopt;
}

bool ConfigFileExists(const config::Paths& paths, const std::string& name) {
  // An absolute name stands for itself in every join.
  return MetadataPathExists(paths.repo_root / name) ||
         MetadataPathExists(paths.configs_dir / name) ||
         MetadataPathExists(paths.config_dir / name);
}

// Returns the name as the definition spells it, not the place where the file was found, because
// QueryLatestMetadata looks the entry up again by that name. With several files present, the first
// in the map's order wins.
std::optional<std::string> Linter::FindDirectConfig() const {
  const config::Paths& paths = PathsOf(*this);
  for (const auto& [path, entry] : definition().direct_configs) {
    if (ConfigFileExists(paths, path.string())) return path.string();
  }
  return std::nullopt;
}

bool Linter::IsPinnedToSystemVersion() const {
  const std::string& version = definition().version;
  if (version.empty()) return true;
  // The version field can hold the name of an environment in place of a number; such a linter
  // takes whatever version that environment has.
  if (context().torvy_context()->FindEnvironment(version) != nullptr) {
    return true;
  }
  return node_modules().has_value();
}

std::vector<PackageVersion> QueryPackageVersions(const Linter& linter,
                                                 GetReleaseRunner& runner) {
  return QueryPackageVersions(linter, runner, linter.resolved_runtime());
}

std::vector<PackageVersion> QueryPackageVersions(
    const Linter& linter, GetReleaseRunner& runner,
    const runtimes::Runtime* runtime) {
  tools::Tool* tool = linter.GetMainTool();
  // When the main tool is itself a package, its own answer is complete and the definition's
  // packages are not queried.
  if (tool != nullptr && tool->SupportsQueryLatestVersion() &&
      std::holds_alternative<tools::PackageProps>(tool->settings().source)) {
    return ToPackageVersions(tool->QueryLatestVersion(runner).package_updates);
  }
  const LinterDefinition& definition = linter.definition();
  std::vector<PackageVersion> out;
  if (runtime == nullptr) return out;
  // The definition's own package moves with the linter's version.
  const size_t first = definition.package.has_value() ? 1 : 0;
  // This counts on the definition's own package standing first in the list. With it and two
  // extras, the loop covers items 1 and 2; without it, it starts at 0.
  for (size_t i = first; i < definition.packages.size(); ++i) {
    const NameAtVersion& package = definition.packages[i];
    if (package.pinned) continue;
    std::optional<std::string> latest =
        runtime->QueryLatestVersion({.name = package.name,
                                     .version = package.version,
                                     .exclamation = package.pinned});
    // A package whose latest version is unknown is left out, so UpgradeAvailable cannot report it.
    if (latest) out.push_back({package.name, package.version, *latest});
  }
  return out;
}

LinterMetadata QueryLatestMetadata(const Linter& linter,
                                   const std::optional<std::string>& hint) {
  GetReleaseRunner runner;
  return QueryLatestMetadata(linter, hint, runner);
}

LinterMetadata QueryLatestMetadata(const Linter& linter,
                                   const std::optional<std::string>& hint,
                                   GetReleaseRunner& runner) {
  return QueryLatestMetadata(linter, hint, runner, linter.resolved_runtime());
}

// The order of the steps is the order of trust: what the project's configuration demands, what the
// caller already knows, then live queries. A version on the known bad list is not accepted from a
// live query.
LinterMetadata QueryLatestMetadata(const Linter& linter,
                                   const std::optional<std::string>& hint,
                                   GetReleaseRunner& runner,
                                   const runtimes::Runtime* runtime) {
  const LinterDefinition& definition = linter.definition();
  const std::string& name = definition.name;
  LinterMetadata metadata{
      .pinned = definition.pinned,
      .name = name,
      .current_version = definition.version,
      .known_good_version = definition.known_good_version,
  };

  // A direct configuration written for a version range may fix the version.
  std::string range_text;
  std::optional<std::string> compatible;
  if (std::optional<std::string> config = linter.FindDirectConfig()) {
    auto entry = definition.direct_configs.find(base::RelativePath(*config));
    if (entry == definition.direct_configs.end()) {
      std::vector<std::string> names;
      for (const auto& [path, unused] : definition.direct_configs) {
        names.push_back(path.string());
      }
      base::ThrowUserException("No valid config for {}: valid configs are {}",
                               *config, absl::StrJoin(names, ", "));
    }
    if (entry->second.version) {
      range_text = *entry->second.version;
      const base::VersionRange range = base::ParseVersionRange(range_text);
      // Just these two operators name a version that itself lies in the range, so it can be used
      // directly. For example, an upper bound of 8.5.0 gives 8.5.0 whatever the hint says, while a
      // lower bound of 9.0.0 serves merely to test the hint below.
      if (range.op == base::RangeOperator::kEqual ||
          range.op == base::RangeOperator::kLessOrEqual) {
        compatible = range.version;
      }
    }
  }
  if (compatible) {
    spdlog::debug(
        "Detected the compatible version of {} with current setup to be {}",
        name, *compatible);
    metadata.validated_version = *compatible;
    metadata.packages = QueryPackageVersions(linter, runner, runtime);
    return metadata;
  }

  if (hint) {
    // Without a range nothing can rule the hint out.
    const std::optional<bool> fits =
        range_text.empty() ? std::nullopt : base::TryInRange(*hint, range_text);
    // Three outcomes are possible, and only a definite false rejects the hint. An empty optional
    // also differs from false, so a hint that could not be judged is accepted; testing `fits` as a
    // condition would change both cases.
    if (fits != false) {
      metadata.validated_version = *hint;
      metadata.packages = QueryPackageVersions(linter, runner, runtime);
      return metadata;
    }
  }

  SPDLOG_INFO(
      "Validated version for {} not provided, or bypassed. Using fallback",
      name);
  tools::Tool* tool = linter.GetMainTool();
  // There is no source to ask, so the known good version is the answer.
  if (tool == nullptr && definition.packages.empty() && !HasDownload(linter)) {
    metadata.validated_version = definition.known_good_version;
    return metadata;
  }
  if (tool != nullptr && tool->SupportsQueryLatestVersion()) {
    tools::LatestVersionResult latest = tool->QueryLatestVersion(runner);
    // Without a usable answer the search goes on to the runtime and the download, unlike the
    // runtime step, which returns either way.
    if (latest.version && !IsKnownBad(definition, *latest.version)) {
      metadata.validated_version = *latest.version;
      metadata.packages = ToPackageVersions(latest.package_updates);
      return metadata;
    }
  }

  if (runtime != nullptr && runtime->SupportsQueryLatestVersion() &&
      !definition.packages.empty()) {
    if (!definition.package && definition.runtime && !HasDownload(linter) &&
        definition.tools.empty() && !definition.main_tool) {
      // Only extra packages: each has its own version.
      metadata.validated_version = "";
      metadata.packages = QueryPackageVersions(linter, runner, runtime);
      return metadata;
    }
    // The first package stands for the linter's version. It is queried with `exclamation` off even
    // when it is pinned, and with known_good_version when it names no version of its own.
    const NameAtVersion& package = definition.packages.front();
    const std::string& version = package.version.empty()
                                     ? definition.known_good_version
                                     : package.version;
    std::optional<std::string> latest = runtime->QueryLatestVersion(
        {.name = package.name, .version = version, .exclamation = false});
    if (latest && !IsKnownBad(definition, *latest)) {
      SPDLOG_INFO("Latest for {} is {}", name, *latest);
      metadata.validated_version = *latest;
      metadata.packages = QueryPackageVersions(linter, runner, runtime);
    } else {
      SPDLOG_INFO("Manually version {}", name);
      // No version can be offered, so the linter is marked for versioning by hand. The return
      // below means that a download is not tried as well.
      metadata.manual = true;
    }
    return metadata;
  }

  if (HasDownload(linter)) {
    try {
      if (linter.download_error()) {
        // Rethrown inside the try, so an error stored earlier and one thrown by the query meet the
        // same handler. Errors other than a missing download leave this function.
        std::rethrow_exception(linter.download_error());
      }
      std::optional<std::string> latest =
          TryGetLatestDownloadVersion(runner, *linter.download());
      if (!latest || IsKnownBad(definition, *latest)) {
        metadata.manual = true;
      } else {
        metadata.validated_version = *latest;
      }
    } catch (const base::MissingDownloadException&) {
      spdlog::debug("Skipping linter {} upgrade query due to platform mismatch",
                    name);
      metadata.manual = true;
    }
  }
  // Also reached when a main tool had no usable answer and there are neither packages to query nor
  // a download. Neither validated_version nor manual is set then, and TargetVersion gives the
  // known good version if there is one.
  return metadata;
}

std::optional<std::string_view> PackageJsonSettingsKey(
    std::string_view linter) {
  // ESLint 8's; ESLint 9 and later read no settings from package.json.
  if (linter == "eslint") return "eslintConfig";
  return std::nullopt;
}

// Lists hooks in the order of the file, each with the rev of its repository. A missing file gives
// an empty list.
std::vector<PreCommitHook> PreCommitHooks(const fs::path& repo_root) {
  std::vector<PreCommitHook> out;
  const fs::path path = repo_root / ".pre-commit-config.yaml";
  std::error_code error;
  // An empty root would make the path relative to the current directory and could read some other
  // project's file.
  if (repo_root.empty() || !fs::is_regular_file(path, error)) return out;
  // Only read: its hooks are never run nor their repositories fetched.
  // A key a map lacks gives a node that is not defined; asked its type, it
  // throws.
  const auto at = [](const YAML::Node& map, const char* key) {
    // The map is const on purpose: on a node that is not const, the same lookup could add the key.
    return map.IsMap() ? map[key] : YAML::Node();
  };
  // Scalars come back as written, so an unquoted rev such as 8.0 keeps its text. Lists, maps and
  // absent keys become the empty string.
  const auto text = [](const YAML::Node& node) {
    return node.IsDefined() && node.IsScalar() ? node.as<std::string>()
                                               : std::string();
  };
  try {
    const YAML::Node root = YAML::Load(base::ReadRegularFile(path));
    const YAML::Node repos = at(root, "repos");
    // When `repos` is not a list, an empty node takes its place and the loop body does not run.
    for (const YAML::Node& repo :
         repos.IsDefined() && repos.IsSequence() ? repos : YAML::Node()) {
      const std::string rev = text(at(repo, "rev"));
      const YAML::Node hooks = at(repo, "hooks");
      for (const YAML::Node& hook :
           hooks.IsDefined() && hooks.IsSequence() ? hooks : YAML::Node()) {
        std::string id = text(at(hook, "id"));
        if (!id.empty()) out.push_back({.id = std::move(id), .rev = rev});
      }
    }
  } catch (const std::exception& e) {
    spdlog::info("Not reading {}: {}", path.string(), e.what());
    // All or nothing: hooks gathered before the error are dropped, so no choice rests on half a
    // file. The error goes no further, and the caller sees a project without hooks.
    out.clear();
  }
  return out;
}

// An empty choice means that the project does not settle the version. The evidence is tried from
// strongest to weakest: the npm entry and lock, a pre-commit hook, then the kind of settings files
// present.
ProjectVersionChoice ProjectVersion(const LinterDefinition& definition,
                                    const fs::path& repo_root) {
  if (repo_root.empty() || !definition.package ||
      definition.runtime != runtimes::RuntimeType::kNode ||
      std::find(std::begin(kProjectVersionLinters),
                std::end(kProjectVersionLinters),
                definition.name) == std::end(kProjectVersionLinters)) {
    return {};
  }
  const std::string& package = *definition.package;
  // A version whose whole tree no lock of ours pins with its hashes is
  // installed as npm finds it, from whatever registry the repository's
  // settings name: the user is told.
  const auto unpinned = [&package](std::string version) {
    // The note is formatted before `version` is moved into the result; swapping the two would put
    // an empty version into the message.
    std::string note = fmt::format(
        "{} {}, the project's, is no version Torvy pins ({}): npm installs it "
        "without Torvy's check of its files",
        package, version,
        absl::StrJoin(runtimes::PinnedNpmVersions(package), ", "));
    return ProjectVersionChoice{.version = std::move(version),
                                .note = std::move(note)};
  };
  if (const std::optional<std::string> range =
          runtimes::ProjectNpmRange(repo_root, package)) {
    // The lock's version where it is one of ours, else the newest of ours
    // that the entry accepts, else the project's own.
    std::optional<std::string> own =
        runtimes::ProjectNpmVersion(repo_root, package);
    // The lock's version matters just when the project has an entry for the package, which is the
    // condition around this block.
    if (own && runtimes::PinnedNpmLock(package, *own)) {
      spdlog::debug("The project installs {} {}", package, *own);
      return {.version = own};
    }
    // For example, with the range ^8.40.0, a lock at 8.41.0 that is not among the pinned versions,
    // and 8.57.0 pinned, this gives 8.57.0: within the range, though not what the lock says.
    if (std::optional<std::string> version =
            runtimes::NewestPinnedNpmVersionIn(package, *range)) {
      spdlog::debug("The project accepts {} {}: {}", package,
                    base::HarmlessText(*range, false), *version);
      return {.version = version};
    }
    // Without a version in the lock either, the search goes on to the hooks and settings below.
    if (own) return unpinned(std::move(*own));
  }
  // The list of such linters holds one name today. A second one would stop here, since what
  // follows reads ESLint's own files.
  if (definition.name != "eslint") return {};
  if (const std::optional<base::Version> hooked =
          PreCommitEslintVersion(repo_root)) {
    // Just the hook's major version is used: v8.56.0 selects the newest pinned 8.x, which may be
    // another release than the hook's.
    std::optional<std::string> version =
        runtimes::NewestPinnedNpmVersion(package, hooked->major_version());
    // Nothing of that major version is pinned, so the hook's exact version is used, with the note
    // for the user.
    if (!version) return unpinned(hooked->ToString());
    spdlog::debug("The pre-commit hook runs {} {}: {}", package,
                  hooked->ToString(), *version);
    return {.version = version};
  }
  if (!HasOnlyLegacyEslintSettings(repo_root)) return {};
  std::optional<std::string> version =
      runtimes::NewestPinnedNpmVersion(package, kEslintLegacyMajor);
  if (version) {
    spdlog::debug("The project has only the settings of {} {}: {}", package,
                  kEslintLegacyMajor, *version);
  }
  // Without a pinned version of that major the choice is empty, the same as having found nothing.
  return {.version = version};
}

// The version is compared with the range of each direct configuration, so that a file written for
// another major version is not recommended.
RecommendedConfig GetRecommendedConfigToDump(const Linter& linter,
                                             const std::string& version) {
  const LinterDefinition& definition = linter.definition();
  std::vector<std::string> all;
  for (const auto& [path, unused] : definition.direct_configs) {
    all.push_back(path.string());
  }
  std::vector<std::string> candidates;
  // "node" and "SYSTEM" are no numbers to hold against a range. For them, and for a linter that is
  // disabled or has no version, the names are taken unfiltered.
  if (definition.enabled && !definition.version.empty() &&
      definition.version != "node" && definition.version != "SYSTEM") {
    try {
      for (const auto& [path, entry] : definition.direct_configs) {
        if (!entry.version || base::InRange(version, *entry.version)) {
          candidates.push_back(path.string());
        }
      }
    } catch (const base::RangeVersionException&) {
      SPDLOG_INFO(
          "Parsed invalid version, unable to retrieve projected configs for {}",
          definition.name);
      // Replaces what the loop had gathered before it threw, so the outcome does not depend on
      // which entry came first.
      candidates = all;
    }
  } else {
    candidates = all;
  }

  const config::Paths& paths = PathsOf(linter);
  std::optional<fs::path> plugin_dir;
  try {
    plugin_dir = linter.context().torvy_context()->TryGetPluginDirForLinter(
        definition.name);
  } catch (const std::out_of_range&) {
    // The plugin is not loaded here: it has nothing to recommend.
  }
  RecommendedConfig result;
  for (const std::string& name : candidates) {
    // A configuration of the project's own ends the search with an empty result, even if an
    // earlier candidate was already found in the plugin.
    if (ConfigFileExists(paths, name)) return {};
    if (!plugin_dir || definition.autogenerated_definition_path.empty()) {
      // Continues and does not stop, because the remaining names still have to be checked against
      // the project's files.
      continue;
    }
    // Normalizing works on the text and follows no links, so it does not prove that the file lies
    // inside the plugin. DumpRecommendedConfig tests that before copying.
    const fs::path candidate =
        (*plugin_dir / definition.autogenerated_definition_path / name)
            .lexically_normal();
    if (MetadataPathExists(candidate)) {
      SPDLOG_INFO("Found config in plugin repo at {}", candidate.string());
      // The loop does not stop at a hit: with several files in the plugin, the last candidate
      // wins.
      result.plugin_config = candidate;
      result.plugin_dir = plugin_dir;
    }
  }
  return result;
}

// Returns the path of the file it wrote, and nullopt whenever nothing was written.
std::optional<fs::path> DumpRecommendedConfig(const config::Paths& paths,
                                              const RecommendedConfig& config) {
  if (!config.plugin_config && !config.other_config) return std::nullopt;
  fs::path dir = paths.configs_dir;
  // config_dir is used just when it exists and configs_dir does not, so a project with the former
  // does not gain a second directory. Otherwise configs_dir is created if needed.
  if (!MetadataPathExists(paths.configs_dir) &&
      MetadataPathExists(paths.config_dir)) {
    dir = paths.config_dir;
  } else {
    fs::create_directories(dir);
  }
  // With other_config alone the directory has been made ready, but there is no file to copy.
  if (!config.plugin_config) return std::nullopt;
  // A plugin is outside code: its recommendation may not reach for files
  // elsewhere on this machine through ".." or links.
  if (!config.plugin_dir ||
      !ResolvesInside(*config.plugin_config, *config.plugin_dir)) {
    SPDLOG_WARN("Not copying {}: it is not a file inside its plugin",
                config.plugin_config->string());
    return std::nullopt;
  }
  // Keeps the file name alone, so the directories a file has inside its plugin are not repeated in
  // the project.
  const fs::path target = dir / config.plugin_config->filename();
  if (MetadataPathExists(target)) return std::nullopt;
  // Read before the target is created, so a failed read leaves no empty configuration behind.
  const std::string content = base::ReadRegularFile(*config.plugin_config);
  // Covers a file that appeared after the check above: it is left as it is, and the result is the
  // same as if it had been there from the start.
  if (!CreateExclusively(target, content, 0644)) return std::nullopt;
  return target;
}

}  // namespace torvy::cli::lint
