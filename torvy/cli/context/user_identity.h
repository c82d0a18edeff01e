// Who the user is, as the application context tells it: a stable anonymous
// identifier derived from the git e-mail address (so one person keeps one
// identifier across machines and reinstalls), and the look at a
// repository's own files that decides whether analytics may be sent when
// its configuration cannot be loaded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace torvy::cli::context {

// UuidFromName()
//
// The name-based (SHA-1, version 5) UUID of `name` in the program's fixed
// namespace, as 36 lower-case characters. The same name always gives the
// same UUID; the namespace must never change, or users lose their identity.
std::string UuidFromName(std::string_view name);

// AnonymousIdFromGit()
//
// UuidFromName() of the e-mail address of git's default signature in the
// repository at or above `start`. Nothing (logged at information level)
// outside a repository or without a configured address.
std::optional<std::string> AnonymousIdFromGit(
    const std::filesystem::path& start);

// TelemetryEnabledByRepoFiles()
//
// The first of "user.yaml", "user_torvy.yaml" and "torvy.yaml" in
// `settings_dir` that exists and tells: its telemetry.level is "off"
// (false) or anything else (true); for a file that does not read as such,
// an uncommented "level: off" line before any "#" gives false. Nothing when
// no file tells.
std::optional<bool> TelemetryEnabledByRepoFiles(
    const std::filesystem::path& settings_dir);

}  // namespace torvy::cli::context
