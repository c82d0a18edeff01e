// The ignore file of the repository's settings directory, which keeps the
// program's working files there out of git while the configuration itself
// is committed.
#pragma once

#include <filesystem>
#include <string_view>

namespace torvy::cli {

// The lines the file must hold, each with its line feed.
inline constexpr std::string_view kSettingsGitignore =
    "*out\n*logs\n*actions\n*notifications\n*tools\nplugins\n"
    "user_torvy.yaml\nuser.yaml\ntmp\n";

// UpdateSettingsGitignore()
//
// Makes `file` hold every line of kSettingsGitignore: a missing file gets
// exactly that text; an existing one keeps all its lines, in their order,
// and gets the missing ones appended. A file that already has them all is
// left untouched. Returns whether the file was written. Throws
// ErrnoException when it cannot be read or written; the file is replaced
// whole, so a failed write leaves it as it was.
bool UpdateSettingsGitignore(const std::filesystem::path& file);

}  // namespace torvy::cli
