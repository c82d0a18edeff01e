// The program's own version and the kind of build it makes (test, dev,
// staging, prod), and the version of the launcher script that started it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "torvy/base/version/version.h"

namespace torvy::base {

enum class ReleaseType : std::uint8_t {
  kTest = 0,     // exactly 0.0.0
  kDev = 1,      // exactly 0.0.0-rc
  kStaging = 2,  // any other pre-release
  kProd = 3,     // any release
};

// Enumerator names, indexed by value.
inline constexpr std::array<std::string_view, 4> kReleaseTypeNames = {
    "kTest", "kDev", "kStaging", "kProd"};

// CliVersion()
//
// The build's version. Throws std::invalid_argument (kInvalidVersionMessage)
// if the build was configured with a malformed one.
Version CliVersion();

// ReleaseTypeOf()
//
// The kind of build that `version` makes.
ReleaseType ReleaseTypeOf(const Version& version);

// GetReleaseType()
//
// The kind of the running build, from CliVersion() on each call.
ReleaseType GetReleaseType();

// IsDevelopmentBuild()
//
// Whether `version` is a test or development build (0.0.0, 0.0.0-rc): such
// builds accept plugins whatever version range they require.
bool IsDevelopmentBuild(const Version& version);

// ReleaseTypeName()
//
// The lower-case name without the "k": "test", "dev", "staging" or "prod".
std::string ReleaseTypeName(ReleaseType type);

// ReleaseTypeName()
//
// The name of the running build's release type.
std::string ReleaseTypeName();

// LauncherVersion()
//
// The launcher script's version from TORVY_LAUNCHER_VERSION; no value when it
// is unset, or when it does not parse (logged as a warning).
std::optional<Version> LauncherVersion();

}  // namespace torvy::base
