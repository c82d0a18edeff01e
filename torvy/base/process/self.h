// The running program's own executable, and the identity by which a client
// and a background daemon tell whether they are the same build.
#pragma once

#include <filesystem>
#include <string>

#include "torvy/base/version/release.h"

namespace torvy::base {

// GetSelfExecutablePath()
//
// The target of /proc/self/exe. Throws std::filesystem::filesystem_error
// when the link cannot be read.
std::filesystem::path GetSelfExecutablePath();

// GetVersionIdentity()
//
// For test and development builds, the modification time of the running
// executable in nanoseconds since the epoch (so every rebuild is a new
// identity); for staging and production builds, the version text.
std::string GetVersionIdentity();

// As above, for a build of kind `release` whose executable is `executable`.
std::string GetVersionIdentity(ReleaseType release,
                               const std::filesystem::path& executable);

}  // namespace torvy::base
