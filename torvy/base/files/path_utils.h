// Lexical path helpers shared by the repository path types and the
// configuration: the normal form of a path and its resolution against a base.
// Neither consults the file system.
#pragma once

#include <filesystem>
#include <utility>

namespace torvy::base {

// NormalizePath()
//
// Returns the lexically normal form of `path` without a trailing "/" ("/"
// itself stays), and "." for an empty result.
std::filesystem::path NormalizePath(const std::filesystem::path& path);

// ResolvePath()
//
// Returns {full path, path relative to `base`}. An empty base gives `path`
// twice; an absolute path is made lexically relative to the base; a relative
// one is joined to it. Nothing is normalised.
std::pair<std::filesystem::path, std::filesystem::path> ResolvePath(
    const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace torvy::base
