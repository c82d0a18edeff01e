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

// MapProgramCode()
//
// Enters every page of the running program's own code into its page tables
// in one call. A short command touches code all over the executable, and a
// page fault for each 64 KiB of it costs far more in all. False when the
// kernel cannot (before Linux 5.14) or the program has no code segment.
// Safe before main: it neither allocates nor throws.
bool MapProgramCode();

}  // namespace torvy::base
