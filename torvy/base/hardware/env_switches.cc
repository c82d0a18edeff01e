/*
 * Turns environment variables into telemetry modes, copies chosen variables between environments
 * and classifies a kernel version text. The short ReadEnvEnum passes GetEnv and the running
 * build's release type to the long one, which does the lookup, the default and the parsing, so
 * those rules exist once and can be run without the real environment. No variable is cached, so a
 * later call sees a later value.
 */
#include "torvy/base/hardware/env_switches.h"

#include <re2/re2.h>

#include <boost/process/environment.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "torvy/base/exceptions.h"

namespace torvy::base {
namespace {

TelemetryMode DefaultFor(ReleaseType release) {
  switch (release) {
    case ReleaseType::kTest:
      return TelemetryMode::OFF;
    case ReleaseType::kDev:
      return TelemetryMode::DEV;
    case ReleaseType::kStaging:
    case ReleaseType::kProd:
      break;
  }
  return TelemetryMode::PROD;
}

}  // namespace

std::optional<std::string> GetEnv(std::string_view name) {
  // getenv needs a terminating null, which a string_view does not promise, hence the temporary
  // string.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

TelemetryMode ReadEnvEnum(bool release_default, std::string_view name,
                          std::optional<std::string_view> fallback) {
  return ReadEnvEnum(release_default, name, fallback, GetEnv, GetReleaseType());
}

TelemetryMode ReadEnvEnum(bool release_default, std::string_view name,
                          std::optional<std::string_view> fallback,
                          const EnvLookup& lookup, ReleaseType release) {
  std::string_view used_name = name;
  std::optional<std::string> value = lookup(name);
  // Only an unset variable falls back: a lookup that yields "" holds a value and goes on to the
  // parser, which throws.
  if (!value && fallback) {
    used_name = *fallback;
    value = lookup(*fallback);
  }
  if (!value) {
    return release_default ? DefaultFor(release) : TelemetryMode::OFF;
  }
  std::string upper = *value;
  for (char& c : upper) {
    // Folds ASCII letters only, so the result does not depend on the locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "PROD") return TelemetryMode::PROD;
  if (upper == "DEV") return TelemetryMode::DEV;
  if (upper == "OFF") return TelemetryMode::OFF;
  // The value stays out of the message: user errors reach logs and reports,
  // and a mistyped value can hold anything.
  ThrowUserException("Failed to parse value for envvar: {}. Must be one of {}",
                     used_name, "{`PROD`, `DEV`, `OFF`}");
}

void FilterEnvironment(const boost::process::environment& source,
                       boost::process::environment& destination,
                       absl::Span<const std::string_view> names) {
  for (std::string_view name : names) {
    const std::string key(name);
    const auto it = source.find(key);
    if (it == source.end()) continue;
    destination[key] = it->to_string();
  }
}

std::string GetLinuxFlavor(const std::filesystem::path& version_file) {
  std::error_code error;
  if (!std::filesystem::exists(version_file, error)) return "Linux";
  std::ifstream in(version_file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A failed open shows on `in`. An empty file sets the failure bit on `text` instead and goes on
  // to the match, which finds nothing.
  if (!in) return "Linux";
  static const RE2 kWsl("(?i)microsoft|wsl");
  return RE2::PartialMatch(text.str(), kWsl) ? "WSL2" : "Linux";
}

}  // namespace torvy::base
