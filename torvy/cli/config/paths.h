// Where a run finds its per-user cache and its repository's daemon. Nothing
// here keeps state: every call reads the environment and the file system
// afresh, so a changed environment takes effect at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace torvy::cli::config {

// The paths of one run in one repository, filled by the working-area
// preparation and read-only afterwards.
struct Paths {
  std::filesystem::path repo_root;
  // ".torvy" under the repository root.
  std::filesystem::path settings_dir;
  std::filesystem::path workspace;
  std::filesystem::path logs_dir;
  // The repository's directory in the cache, and its "tools" directory.
  std::filesystem::path repo_cache_dir;
  std::filesystem::path repo_tools_dir;
  // The per-process temporary directory.
  std::filesystem::path temp_dir;
  // In the repository's daemon directory.
  std::filesystem::path daemon_dir;
  std::filesystem::path daemon_socket;     // "server.socket"
  std::filesystem::path daemon_port;       // "server.port"
  std::filesystem::path daemon_port_lock;  // "server.port.lock"
};

// GetEnv()
//
// The value of `name`; nothing when it is unset or set to the empty string.
std::optional<std::string> GetEnv(std::string_view name);

// GetCacheDir()
//
// The per-user cache root, created with its parents: TORVY_CACHE as given,
// else XDG_CACHE_HOME/torvy, else HOME/.cache/torvy, else
// TEST_TMPDIR/.cache/torvy. Throws UserException when none is set.
std::filesystem::path GetCacheDir();

// TORVY_DOWNLOAD_CACHE unchanged, else the cache root's "tools"; not created.
std::filesystem::path GetDownloadCacheDir();

// The cache root's "cli/<version>-linux-x86_64"; not created.
std::filesystem::path GetCliVersionDir();

// The cache root's "launchers"; not created.
std::filesystem::path GetLaunchersDir();

// "unix:" and the daemon socket, or the target of the link standing there.
std::string GetUnixAddressForClient(const Paths& paths);

// "localhost:<port>" from the daemon's port file, read under the port lock;
// empty when the daemon recorded no port.
std::string GetTCPAddressForClient(const Paths& paths);

// The TCP address when the daemon has one, else the unix address.
std::string GetAddressForClient(const Paths& paths);

// The launcher script that started the program: TORVY_LAUNCHER_PATH, else
// "torvy" on the PATH; nothing unless it is a regular file.
std::optional<std::filesystem::path> TryGetLauncherPath();

}  // namespace torvy::cli::config
