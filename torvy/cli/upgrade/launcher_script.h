// The launcher script on disk: the bash launcher the program carries is
// written once per content into the cache's launchers directory, and the
// repository's tools/torvy link points at it, so that git hooks and tool
// shims start the pinned program through it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace torvy::cli::config {
struct Paths;
}  // namespace torvy::cli::config

namespace torvy::cli::upgrade {

// The bash launcher the program carries.
std::string_view LauncherText();

// "torvy-{32 hex digits}.sh": the name of a launcher file, from the first
// 16 bytes of the BLAKE3 digest of its text.
std::string LauncherFileName(std::string_view text);

// InstallLauncherScript()
//
// Writes LauncherText() into the launchers directory unless a file of its
// name exists, then points the tools directory's "torvy" link at it, and
// returns the file's absolute path. The file appears whole (renamed into
// place under the directory's lock) and the link is replaced in one step,
// so concurrent callers never see either missing. Then LinkRunningBuild().
// Throws std::filesystem::filesystem_error and ErrnoException.
std::filesystem::path InstallLauncherScript(
    const std::shared_ptr<const config::Paths>& paths);

// LinkRunningBuild()
//
// Makes the running program the launcher's build of its own version when
// the cache holds none, so that hooks and shims of a repository that pins
// this version run it instead of downloading it (a program built from
// source has no release to download). Only the version picks the build: a
// repository can name no program. Development builds are never linked.
// Called by InstallLauncherScript(); failures are logged, never thrown.
void LinkRunningBuild();

namespace internal {
// Points `build_dir`/torvy at `program` unless a program is there already;
// true when it did.
bool LinkBuild(const std::filesystem::path& program,
               const std::filesystem::path& build_dir);

// InstallLauncherScript() with the text and the launchers directory given.
std::filesystem::path InstallLauncher(std::string_view text,
                                      const std::filesystem::path& launchers,
                                      const std::filesystem::path& tools_dir);
}  // namespace internal

}  // namespace torvy::cli::upgrade
