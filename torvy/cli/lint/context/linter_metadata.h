// A linter's versions and configuration files as upgrades and the enabling of
// linters see them: the version it runs, the version to move to (from its
// direct configuration, the service's hint, its tool, runtime or download),
// newer versions of its packages, and the configuration file its plugin
// recommends when the repository has none.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvy::cli {
class GetReleaseRunner;
}  // namespace torvy::cli

namespace torvy::cli::config {
struct Paths;
}  // namespace torvy::cli::config

namespace torvy::cli::runtimes {
class Runtime;
}  // namespace torvy::cli::runtimes

namespace torvy::cli::lint {

class Linter;
struct LinterDefinition;

struct PackageVersion {
  std::string name;
  std::string current_version;
  std::optional<std::string> latest_version;
  // Not filled by these queries.
  std::string note;

  friend bool operator==(const PackageVersion&,
                         const PackageVersion&) = default;
};

struct LinterMetadata {
  // No newer version could be found automatically.
  bool manual = false;
  // The enabled version ended with "!".
  bool pinned = false;
  std::string name;
  std::string current_version;
  // The version to move to, when one was found.
  std::optional<std::string> validated_version;
  std::string known_good_version;
  std::vector<PackageVersion> packages;

  // UpgradeAvailable()
  //
  // Whether the linter (unless pinned) is older than the validated version,
  // else the known-good one, or any package has a newer version. A version
  // that is not semantic counts as older.
  bool UpgradeAvailable() const;

  // TargetVersion()
  //
  // The version to move to: the validated one when there is one, else the
  // known-good one unless it is empty; nothing when neither is known.
  std::optional<std::string> TargetVersion() const;
};

struct RecommendedConfig {
  // A configuration file inside the plugin that defined the linter.
  std::optional<std::filesystem::path> plugin_config;
  // Not filled by these queries.
  std::optional<std::filesystem::path> other_config;
  // The plugin's directory, which `plugin_config` must stay inside.
  std::optional<std::filesystem::path> plugin_dir;
};

// ConfigFileExists()
//
// Whether anything exists at `name` below the repository root, else the
// settings directory's "configs", else its "config". Unreadable counts as
// absent.
bool ConfigFileExists(const config::Paths& paths, const std::string& name);

// QueryLatestMetadata()
//
// The linter's versions; the first source that settles the version to move
// to wins: a direct configuration that caps the version, `hint` (the
// service's validated version) unless the configuration's range rules it
// out, the known-good version of a linter with nothing to query, the main
// tool's latest release, the runtime's registry, the download's latest
// release. Versions listed as known bad are never chosen. Throws
// UserException for a direct configuration missing from its own table, the
// range errors of an unreadable version range, and failures of the queries.
LinterMetadata QueryLatestMetadata(const Linter& linter,
                                   const std::optional<std::string>& hint,
                                   GetReleaseRunner& runner);
// As above with `runtime` (may be null) in place of the linter's resolved
// runtime: an enabled copy made only to look versions up.
LinterMetadata QueryLatestMetadata(const Linter& linter,
                                   const std::optional<std::string>& hint,
                                   GetReleaseRunner& runner,
                                   const runtimes::Runtime* runtime);
// As above with the code host's settings from the environment.
LinterMetadata QueryLatestMetadata(const Linter& linter,
                                   const std::optional<std::string>& hint);

// PackageJsonSettingsKey()
//
// The key of package.json under which the linter named `linter` keeps its
// settings (ESLint's "eslintConfig"); nothing for one that has none.
std::optional<std::string_view> PackageJsonSettingsKey(std::string_view linter);

// A hook of the repository's .pre-commit-config.yaml: its id and its
// repository's rev (empty when it has none).
struct PreCommitHook {
  std::string id;
  std::string rev;
};

// PreCommitHooks()
//
// The hooks of the .pre-commit-config.yaml at `repo_root`, in order; none
// for a missing or unreadable file. The file is only read.
std::vector<PreCommitHook> PreCommitHooks(
    const std::filesystem::path& repo_root);

// The version a linter that must run at its project's version runs at.
struct ProjectVersionChoice {
  std::optional<std::string> version;
  // For the user, when `version` is none that a lock of ours pins.
  std::optional<std::string> note;
};

// ProjectVersion()
//
// The version at which a linter that must run at its project's version runs
// in the repository at `repo_root`, preferring those locks of ours pin with
// their hashes: where its npm project lists it, the lock's version when it
// is pinned, else the newest pinned one the package.json entry accepts,
// else the project's own (see ProjectNpmVersion) with a note; else, for
// ESLint, the newest pinned of the major version an "eslint" hook of the
// pre-commit configuration runs, else, where the only settings of the
// project (at its root or below) are ESLint 8's (.eslintrc files or
// eslintConfig in package.json), the newest pinned ESLint 8, since ESLint 9
// and later refuse those. Nothing for any other linter or where none
// applies.
ProjectVersionChoice ProjectVersion(const LinterDefinition& definition,
                                    const std::filesystem::path& repo_root);

// QueryPackageVersions()
//
// The newest versions of the main package tool's items, else of the
// linter's packages beyond its own and those pinned with "!"; packages the
// registry does not know are left out.
std::vector<PackageVersion> QueryPackageVersions(const Linter& linter,
                                                 GetReleaseRunner& runner);
// As above with `runtime` in place of the linter's resolved runtime.
std::vector<PackageVersion> QueryPackageVersions(
    const Linter& linter, GetReleaseRunner& runner,
    const runtimes::Runtime* runtime);

// GetRecommendedConfigToDump()
//
// Nothing when the repository already has one of the linter's direct
// configurations that fit `version`; otherwise the last of them that the
// linter's plugin ships.
RecommendedConfig GetRecommendedConfigToDump(const Linter& linter,
                                             const std::string& version);

// DumpRecommendedConfig()
//
// Copies the plugin's configuration into the settings directory's
// "configs" (or an existing "config" when "configs" is absent) and returns
// the copy's path. Nothing when there is nothing to copy, when a file of
// that name exists (never overwritten), or when the file does not resolve
// inside the plugin's directory. Throws file-system errors otherwise.
std::optional<std::filesystem::path> DumpRecommendedConfig(
    const config::Paths& paths, const RecommendedConfig& config);

}  // namespace torvy::cli::lint
