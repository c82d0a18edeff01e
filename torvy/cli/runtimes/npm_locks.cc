#include "torvy/cli/runtimes/npm_locks.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "torvy/cli/runtimes/torvy_cli_runtimes_npm_locks_data.h"

namespace torvy::cli::runtimes {
namespace {

constexpr std::string_view kLockName = "/package-lock.json";

}  // namespace

std::optional<std::string_view> PinnedNpmLock(std::string_view name,
                                              std::string_view version) {
  if (name.empty() || version.empty()) return std::nullopt;
  const auto& files = npm_locks::kFiles;
  const auto it = files.find(fmt::format("{}/{}{}", name, version, kLockName));
  if (it == files.end()) return std::nullopt;
  return it->second;
}

bool IsPinnedNpmPackage(std::string_view name) {
  if (name.empty()) return false;
  const std::string prefix = fmt::format("{}/", name);
  for (const auto& [key, text] : npm_locks::kFiles) {
    // "name/VERSION/package-lock.json": one directory level below the name.
    if (!key.starts_with(prefix)) continue;
    const std::string_view rest = key.substr(prefix.size());
    const size_t slash = rest.find('/');
    if (slash != std::string_view::npos && rest.substr(slash) == kLockName) {
      return true;
    }
  }
  return false;
}

std::string NpmManifestFor(std::string_view lock) {
  const nlohmann::json parsed = nlohmann::json::parse(lock);
  const nlohmann::json& root = parsed.at("packages").at("");
  nlohmann::json manifest = {{"name", root.at("name")},
                             {"private", true},
                             {"dependencies", root.at("dependencies")}};
  return manifest.dump(2) + "\n";
}

bool LockHasInstallScript(std::string_view lock) {
  const nlohmann::json parsed = nlohmann::json::parse(lock);
  for (const auto& [path, package] : parsed.at("packages").items()) {
    if (package.value("hasInstallScript", false)) return true;
  }
  return false;
}

}  // namespace torvy::cli::runtimes
