// Replacing an outdated launcher script. Old launchers cannot start newer
// builds, so the program rewrites the user's launcher file: at start-up
// with the bash launcher it carries, and after `upgrade` with the verified
// launcher that the self-update downloaded.
//
// The file is replaced by one rename inside its own directory, keeping the
// directory's owner and group. The program never escalates by itself: when
// it may not write there, it tells the user the command to run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::upgrade {

// Launchers at this version or newer are never replaced.
inline constexpr std::string_view kMinimumLauncherVersion = "1.2.4";

// IsLauncherOutdated()
//
// Whether a launcher reporting `launcher_version` (TORVY_LAUNCHER_VERSION)
// needs replacing: false when unset, true when it is no version or older
// than kMinimumLauncherVersion.
bool IsLauncherOutdated(const std::optional<std::string>& launcher_version);

// IsPackageManagedLauncher()
//
// Whether the JavaScript package manager owns the launcher at `path`
// ("\" counts as "/").
bool IsPackageManagedLauncher(const std::filesystem::path& path);

// OverwriteTorvyLauncher()
//
// Replaces the launcher at `launcher_path` with `contents` when the running
// launcher is outdated and not package-managed: asks the user first when
// `prompt` is set, else says what happens. Success and failure lines go to
// the context's output. Throws the file errors of a temporary copy that
// cannot be written outside the launcher's directory.
void OverwriteTorvyLauncher(context::AppContext& app, std::string_view contents,
                            const std::filesystem::path& launcher_path,
                            bool prompt);

// GetLauncherContentsAndOverwriteLauncher()
//
// The start-up check: OverwriteTorvyLauncher() with the carried bash
// launcher for the launcher that started the program, unless there is none,
// the run has no repository, or the launcher lives in the cache.
void GetLauncherContentsAndOverwriteLauncher(context::AppContext& app,
                                             bool prompt);

// OverwriteLauncherAfterUpgrade()
//
// The upgrade run's refresh: in the command-line client, replaces the
// launcher that started the program with `launcher_record`, the verified
// launcher text of a CLI upgrade, without asking.
void OverwriteLauncherAfterUpgrade(
    context::AppContext& app,
    const std::optional<std::string>& launcher_record);

// ShouldCheckLauncherAtStartup()
//
// The start-up check runs for the command-line client outside CI mode when
// standard output is a terminal or TORVY_PRETEND_TTY is set (even empty).
bool ShouldCheckLauncherAtStartup(const context::AppContext& app);

}  // namespace torvy::cli::upgrade
