// Readers of the process environment: the three-valued telemetry switches,
// the copying of named variables between process environments, and the Linux
// flavour (which tells Windows Subsystem for Linux apart).
#pragma once

#include <absl/types/span.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "torvy/base/version/release.h"

namespace boost::process {
template <typename Char>
class basic_environment;
typedef basic_environment<char> environment;
}  // namespace boost::process

namespace torvy::base {

// Where a telemetry service sends its data.
enum class TelemetryMode { PROD = 0, DEV = 1, OFF = 2 };

// Reads one environment variable: its value when set (even empty), else
// nothing.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// GetEnv()
//
// The EnvLookup over the program's own environment.
std::optional<std::string> GetEnv(std::string_view name);

// ReadEnvEnum()
//
// Reads the switch `name` ("prod", "dev" or "off" in any letter case), or
// `fallback` when `name` is unset. With neither set, returns OFF, or with
// `release_default` the mode of the running build: OFF for test builds, DEV
// for development builds, PROD otherwise. Any other value, the empty one
// included, throws UserException naming the variable that was read.
TelemetryMode ReadEnvEnum(bool release_default, std::string_view name,
                          std::optional<std::string_view> fallback = {});

// As above, reading through `lookup` and defaulting by `release`.
TelemetryMode ReadEnvEnum(bool release_default, std::string_view name,
                          std::optional<std::string_view> fallback,
                          const EnvLookup& lookup, ReleaseType release);

// FilterEnvironment()
//
// Copies each of `names` that `source` has into `destination`, in order,
// replacing an entry of the same name. Missing names are skipped.
void FilterEnvironment(const boost::process::environment& source,
                       boost::process::environment& destination,
                       absl::Span<const std::string_view> names);

// GetLinuxFlavor()
//
// "WSL2" when the kernel's version text mentions Microsoft or WSL, else
// "Linux" (also when the file is missing or unreadable).
std::string GetLinuxFlavor(
    const std::filesystem::path& version_file = "/proc/version");

}  // namespace torvy::base
