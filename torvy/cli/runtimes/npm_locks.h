// The lock files of ours that pin the npm packages of the built-in linters:
// every package of the tree with its version and integrity hash, as the
// public registry served them when the lock was written
// (scripts/update-npm-locks). npm refuses a tarball whose hash differs,
// whichever registry the repository's settings name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvy::cli::runtimes {

// The package-lock.json pinning `name` at exactly `version`; nothing when
// there is none.
std::optional<std::string_view> PinnedNpmLock(std::string_view name,
                                              std::string_view version);

// Whether some version of `name` is pinned: a built-in package, which needs
// no install script at any version.
bool IsPinnedNpmPackage(std::string_view name);

// The newest release of `name` of major version `major` that a lock of ours
// pins; nothing when none is.
std::optional<std::string> NewestPinnedNpmVersion(std::string_view name,
                                                  uint64_t major);

// The newest release of `name` that a lock of ours pins and that the
// package.json entry `range` accepts ("8.47.0", "^8.40.0", "~8.4.0" or
// comparators such as ">=8.0.0 <9.0.0"); nothing when none does.
std::optional<std::string> NewestPinnedNpmVersionIn(std::string_view name,
                                                    std::string_view range);

// The releases of `name` that locks of ours pin, oldest first.
std::vector<std::string> PinnedNpmVersions(std::string_view name);

// NpmManifestFor()
//
// The package.json that `npm ci` expects beside `lock`: the name and the
// dependencies of the lock's root package. Throws nlohmann's errors for a
// lock that is not of that shape.
std::string NpmManifestFor(std::string_view lock);

// Whether a package of `lock` declares an install script.
bool LockHasInstallScript(std::string_view lock);

// ProjectNpmVersion()
//
// The version of `package` that the npm project at `root` works with, when
// its package.json lists it in devDependencies or dependencies: the one its
// lock file (npm-shrinkwrap.json, else package-lock.json) resolved, else
// the one the entry names, or the lowest of its "^" or "~" range. Nothing
// for an unlisted package, a tag, a URL, another kind of range or files
// that cannot be read; only a plain version comes back.
std::optional<std::string> ProjectNpmVersion(const std::filesystem::path& root,
                                             std::string_view package);

// The entry of `package` in the devDependencies or dependencies of the
// package.json at `root`, as it stands ("^8.40.0"); nothing for an unlisted
// package or files that cannot be read.
std::optional<std::string> ProjectNpmRange(const std::filesystem::path& root,
                                           std::string_view package);

// Whether the package.json at `root` is an object with the key `key`.
bool PackageJsonHasKey(const std::filesystem::path& root, std::string_view key);

}  // namespace torvy::cli::runtimes
