// Single-player mode: the repository's .torvy directory is hidden from git
// for this clone only, by a marker in the git directory's "info/exclude".
#pragma once

#include <filesystem>
#include <string_view>

namespace torvy::cli::config {

// The two lines of the marker, each with its line feed. Both functions
// compare lines byte for byte against these.
inline constexpr std::string_view kSinglePlayerComment =
    "# Torvy is in single player mode. See "
    "https://docs.torvy.dev/single-player\n";
inline constexpr std::string_view kSinglePlayerPattern = "/.torvy\n";

// TryAddDotTorvyToGitExclude()
//
// Appends the marker to the exclude file of the repository at `workspace`,
// creating "info/exclude" when missing. Returns 0 when it appended, 1 when
// the pattern line was already there, 2 without a git directory.
int TryAddDotTorvyToGitExclude(const std::filesystem::path& workspace);

// TryRemoveDotTorvyFromGitExclude()
//
// Returns 0 when the marker (its comment line directly followed by its
// pattern line) was found (and, unless `dry_run`, removed, keeping every
// other line as it was, by replacing the file whole), 1 when there was
// none, 2 without a git directory or exclude file. Callers asking "is this
// single-player?" pass `dry_run` and take 0 as yes.
int TryRemoveDotTorvyFromGitExclude(const std::filesystem::path& workspace,
                                    bool dry_run);

// HasOwnDotTorvyPattern()
//
// Whether the exclude file hides .torvy by a "/.torvy" line of the user's
// own, one that the marker comment does not directly precede (the last line
// may lack its line feed). False without a git directory or exclude file.
bool HasOwnDotTorvyPattern(const std::filesystem::path& workspace);

}  // namespace torvy::cli::config
