/*
 * Works out cache directories, the daemon's address, the pinned cli version and the launcher from
 * the environment and the file system. The functions for directories below the cache root build on
 * GetCacheDir, so calling one can create the root or throw, even though the subdirectory itself is
 * not created. GetAddressForClient picks between the unix socket and the TCP port, and the port is
 * read under a file lock.
 */
#include "torvy/cli/config/paths.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/hardware/env_switches.h"
#include "torvy/base/process/process_environment.h"
#include "torvy/base/process/resolve_binary.h"
#include "torvy/base/version/release.h"

namespace torvy::cli::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOperatingSystem = "linux";
constexpr std::string_view kProcessor = "x86_64";

}  // namespace

std::optional<std::string> ReadPinnedCliVersion(const Paths& paths) {
  try {
    const YAML::Node document =
        YAML::Load(base::ReadRegularFile(paths.settings_dir / "torvy.yaml"));
    // A missing key gives a node that is false and must not be asked more.
    const YAML::Node cli = document.IsMap() ? document["cli"] : YAML::Node();
    // The IsMap test covers `cli: 1.22.2` and an empty `cli:`, which have no keys to look up; both
    // count as no pin.
    const YAML::Node version =
        cli && cli.IsMap() ? cli["version"] : YAML::Node();
    // The scalar is taken as its text, so 1.30 stays "1.30" and is not shortened like a number.
    return version && version.IsScalar() ? version.as<std::string>()
                                         : std::string();
  } catch (const std::exception& e) {
    // A missing file and broken YAML both land here. No value, unlike the empty string, tells the
    // caller that nothing is known about a pin.
    spdlog::debug("No pinned cli version: {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::string> GetEnv(std::string_view name) {
  std::optional<std::string> value = base::GetEnv(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

fs::path GetCacheDir() {
  struct Candidate {
    std::string_view variable;
    std::string_view component;
  };
  // The order is the precedence. TORVY_CACHE has no component because it names the cache root
  // itself.
  static constexpr Candidate kCandidates[] = {
      {"TORVY_CACHE", ""},
      {"XDG_CACHE_HOME", "torvy"},
      {"HOME", ".cache/torvy"},
      {"TEST_TMPDIR", ".cache/torvy"},
  };
  for (const auto& candidate : kCandidates) {
    // The first variable with a value decides. If its directory cannot be used, the function
    // throws and does not try the next variable.
    if (auto value = GetEnv(candidate.variable)) {
      fs::path dir = fs::path(*value) / candidate.component;
      // Joining with an empty component leaves a trailing slash: "/c" becomes "/c/", which has no
      // filename. parent_path() turns it back into "/c" for the messages.
      const fs::path shown = dir.has_filename() ? dir : dir.parent_path();
      try {
        // Private: plugin clones and logs are the user's alone.
        base::CreatePrivateDirectories(dir);
      } catch (const fs::filesystem_error& e) {
        throw CacheDirException(fmt::format(
            "The torvy cache {} cannot be used: {}. Set TORVY_CACHE to a "
            "directory of yours that you can write to.",
            shown.native(), e.code().message()));
      }
      // Reading, writing and entering the directory must all be allowed; one missing right is
      // enough to refuse it.
      if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
        throw CacheDirException(fmt::format(
            "The torvy cache {} cannot be used: {}. Set TORVY_CACHE to a "
            "directory of yours that you can write to.",
            shown.native(), std::strerror(errno)));
      }
      return dir;
    }
  }
  throw base::UserException("$HOME must be set for torvy to operate correctly");
}

fs::path GetDownloadCacheDir() {
  // With the variable set, GetCacheDir is not called, so the cache root is neither created nor
  // checked.
  if (auto value = GetEnv("TORVY_DOWNLOAD_CACHE")) return *value;
  return GetCacheDir() / "tools";
}

fs::path GetScratchDir() { return GetCacheDir() / "scratch"; }

fs::path GetCliVersionDir() {
  return GetCliBuildDir(base::CliVersion().ToString());
}

// Version "1.22.2" gives "cli/1.22.2-linux-x86_64" below the cache root.
fs::path GetCliBuildDir(std::string_view version) {
  return GetCacheDir() / "cli" /
         fmt::format("{}-{}-{}", version, kOperatingSystem, kProcessor);
}

fs::path GetLaunchersDir() { return GetCacheDir() / "launchers"; }

std::string GetUnixAddressForClient(const Paths& paths) {
  std::error_code error;
  // symlink_status looks at the link itself, so a link whose target is gone still counts. The
  // target is returned as written, and a relative one stays relative.
  if (fs::is_symlink(fs::symlink_status(paths.server_socket_file, error))) {
    fs::path target = fs::read_symlink(paths.server_socket_file, error);
    if (!error) return "unix:" + target.string();
  }
  return "unix:" + paths.server_socket_file.string();
}

std::string GetTCPAddressForClient(const Paths& paths) {
  // O_CREAT makes the lock file when it is not there yet, so asking for the address can leave that
  // file behind even without a daemon.
  base::File lock_file = base::File::OpenPrivate(paths.server_port_lock_file,
                                                 O_WRONLY | O_CREAT, "wb");
  base::FileLock lock(lock_file);
  std::lock_guard<base::FileLock> guard(lock);
  // Tested under the lock, so that a writer taking the same lock cannot change the port file
  // between this test and the read.
  if (!fs::exists(paths.server_port_file)) {
    spdlog::warn("Daemon port path file does not exist");
    return "";
  }
  std::string text =
      base::File::Open(paths.server_port_file, O_RDONLY, "rb").ReadAll();
  // std::stoi ignores a newline after the digits. It throws invalid_argument for text without a
  // number and out_of_range for one too large for an int, and both reach the caller.
  int port = std::stoi(text);
  spdlog::debug("Client identified port {}", port);
  return fmt::format("localhost:{}", port);
}

std::string GetAddressForClient(const Paths& paths) {
  // The socket's peers are checked by the daemon and need no token.
  std::error_code error;
  // Any entry at this path is enough, a dangling link included; whether something listens there is
  // not tested.
  if (fs::exists(fs::symlink_status(paths.server_socket_file, error))) {
    return GetUnixAddressForClient(paths);
  }
  std::string tcp = GetTCPAddressForClient(paths);
  if (!tcp.empty()) return tcp;
  return GetUnixAddressForClient(paths);
}

std::optional<fs::path> TryGetLauncherPath() {
  fs::path candidate;
  // A value here rules out the PATH search: if it names no regular file, the result is nothing.
  if (auto value = GetEnv("TORVY_LAUNCHER_PATH")) {
    candidate = *value;
  } else if (auto found =
                 base::TrySearchPath("torvy", base::ProgramEnvironment())) {
    candidate = *found;
  } else {
    return std::nullopt;
  }
  std::error_code error;
  // fs::status follows links, so a link to a regular file passes and the link's own path is
  // returned. The error code turns a missing file into a plain "no" where the other overload could
  // throw.
  if (!fs::is_regular_file(fs::status(candidate, error))) {
    spdlog::warn("Launcher does not exist or is not regular file");
    return std::nullopt;
  }
  return candidate;
}

}  // namespace torvy::cli::config
