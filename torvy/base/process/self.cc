/*
 * Reports where the running program lives and derives a text that identifies its build. Test and
 * development builds are identified by a file time, other builds by their version.
 */
#include "torvy/base/process/self.h"

#include <chrono>

namespace torvy::base {

std::filesystem::path GetSelfExecutablePath() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

std::string GetVersionIdentity() {
  // Checked here as well as in the overload, so that released builds never read the /proc link.
  const ReleaseType release = GetReleaseType();
  if (release == ReleaseType::kTest || release == ReleaseType::kDev) {
    return GetVersionIdentity(release, GetSelfExecutablePath());
  }
  return CliVersion().ToString();
}

std::string GetVersionIdentity(ReleaseType release,
                               const std::filesystem::path& executable) {
  if (release != ReleaseType::kTest && release != ReleaseType::kDev) {
    return CliVersion().ToString();
  }
  // The file clock's epoch is not 1970, so go through the system clock.
  const auto modified = std::chrono::file_clock::to_sys(
      std::filesystem::last_write_time(executable));
  // The count is written in decimal, so 1700000000 s plus 123 ns gives "1700000000000000123".
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            modified.time_since_epoch())
                            .count());
}

}  // namespace torvy::base
