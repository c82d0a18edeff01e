// Finds the executable that a command name stands for, the way a shell does,
// but along the PATH of a given environment (normally the child's, not the
// program's own).
#pragma once

#include <filesystem>
#include <optional>

#include "torvy/base/process/process_environment.h"

namespace torvy::base {

// SearchPath()
//
// Returns `path` unchanged when it has a directory part or is absolute.
// Otherwise tries each directory of PATH in `env` in order (an empty entry
// is the current directory) and returns the first candidate that is an
// executable regular file, as formed (dir/name, or name for an empty entry).
// A candidate that is not executable, or cannot be inspected, is skipped
// with a warning.
//
// Relative and empty PATH entries name directories below `base_dir` when it
// is given (the child's working directory, where the child would look for
// them); the candidate returned then starts with `base_dir`.
//
// Throws BinaryNotFoundException naming the directories searched (none when
// `env` has no PATH).
std::filesystem::path SearchPath(const std::filesystem::path& path,
                                 const ProcessEnvironment& env,
                                 const std::filesystem::path& base_dir = {});

// TrySearchPath()
//
// As SearchPath(), but returns nothing where it would throw a
// TorvyException.
std::optional<std::filesystem::path> TrySearchPath(
    const std::filesystem::path& path, const ProcessEnvironment& env,
    const std::filesystem::path& base_dir = {});

}  // namespace torvy::base
