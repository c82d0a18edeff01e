/*
 * Works out what kind of build a version makes and reads the launcher's version from the
 * environment. GetReleaseType() passes the build's version, parsed afresh on each call, to
 * ReleaseTypeOf(), which decides. A malformed build version throws, while a malformed launcher
 * version gives no value.
 */
#include "torvy/base/version/release.h"

#include <spdlog/spdlog.h>

#include <cstdlib>

#include "torvy/base/version/build_version.h"

namespace torvy::base {

Version CliVersion() { return Version::Parse(BuildVersionText()); }

ReleaseType ReleaseTypeOf(const Version& version) {
  // A pre-release number, even 0, rules the special kinds out: 0.0.0-rc.0 is kStaging, and so is
  // 0.0.0-beta, which passes neither test inside.
  if (version.major_version() == 0 && version.minor_version() == 0 &&
      version.patch_version() == 0 && !version.prerelease_number()) {
    if (!version.is_prerelease()) return ReleaseType::kTest;
    if (version.prerelease() == Prerelease::kRc) return ReleaseType::kDev;
  }
  return version.is_prerelease() ? ReleaseType::kStaging : ReleaseType::kProd;
}

bool IsDevelopmentBuild(const Version& version) {
  const ReleaseType release = ReleaseTypeOf(version);
  return release == ReleaseType::kTest || release == ReleaseType::kDev;
}

ReleaseType GetReleaseType() { return ReleaseTypeOf(CliVersion()); }

std::string ReleaseTypeName(ReleaseType type) {
  // Indexed by enumerator value, so kReleaseTypeNames must keep the order of ReleaseType.
  std::string name(kReleaseTypeNames[static_cast<std::size_t>(type)].substr(1));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

std::string ReleaseTypeName() { return ReleaseTypeName(GetReleaseType()); }

std::optional<Version> LauncherVersion() {
  const char* value = std::getenv("TORVY_LAUNCHER_VERSION");
  // Set but empty is not unset: "" goes on to the parser and is logged.
  if (value == nullptr) return std::nullopt;
  std::optional<Version> version = Version::TryParse(value);
  if (!version) {
    SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), spdlog::level::warn,
                       "Could not parse the TORVY_LAUNCHER_VERSION value");
  }
  return version;
}

}  // namespace torvy::base
