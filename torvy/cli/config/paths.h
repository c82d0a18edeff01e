// Where a run finds its per-user cache and its repository's daemon. Nothing
// here keeps state: every call reads the environment and the file system
// afresh, so a changed environment takes effect at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "torvy/base/exceptions.h"

namespace torvy::cli::config {

// The paths of one run in one repository, filled by the working-area
// preparation and read-only afterwards. C below is the repository's cache
// (the cache root's "repos"/<key>), S the repository's ".torvy". It does not
// hold the cache root itself.
struct Paths {
  std::filesystem::path repo_root;
  std::filesystem::path repo_cache_dir;  // C
  std::filesystem::path out_dir;         // C/out
  std::filesystem::path results_dir;     // C/results
  std::filesystem::path logs_dir;        // C/logs
  std::filesystem::path prompts_dir;     // C/prompts
  std::filesystem::path settings_dir;    // S
  // The per-process temporary root.
  std::filesystem::path temp_dir;
  std::filesystem::path configs_dir;  // S/configs
  std::filesystem::path config_dir;   // S/config
  std::filesystem::path tools_dir;    // C/tools, never the link
  // The daemon's files, directly in C.
  std::filesystem::path server_lock_file;       // "server.lock"
  std::filesystem::path server_pid_file;        // "server.pid"
  std::filesystem::path connect_lock_file;      // "connect.lock"
  std::filesystem::path server_socket_file;     // "server.socket"
  std::filesystem::path server_port_file;       // "server.port"
  std::filesystem::path server_port_lock_file;  // "server.port.lock"
  // The secret that calls over the daemon's TCP port carry.
  std::filesystem::path server_token_file;  // "server.token"
  // The links in S when they are in place, else the directories in C.
  std::filesystem::path repo_out_dir;
  std::filesystem::path actions_dir;
  std::filesystem::path notifications_dir;
};

// GetEnv()
//
// The value of `name`; nothing when it is unset or set to the empty string.
std::optional<std::string> GetEnv(std::string_view name);

// The cache root cannot be created, or is not a directory the user can
// write to.
class CacheDirException : public base::UserException {
 public:
  using base::UserException::UserException;
};

// GetCacheDir()
//
// The per-user cache root, created private (0700) with its missing parents:
// TORVY_CACHE as given, else XDG_CACHE_HOME/torvy, else HOME/.cache/torvy,
// else TEST_TMPDIR/.cache/torvy. Throws UserException when none is set, and
// CacheDirException (naming the directory) when it cannot be used.
std::filesystem::path GetCacheDir();

// TORVY_DOWNLOAD_CACHE unchanged, else the cache root's "tools"; not created.
std::filesystem::path GetDownloadCacheDir();

// The cache root's "scratch": linters' sandboxes go there when the
// temporary directory is open to other users. Not created.
std::filesystem::path GetScratchDir();

// The cache root's "cli/<version>-linux-x86_64"; not created.
std::filesystem::path GetCliVersionDir();

// Where the launcher installs the build of `version` (as GetCliVersionDir).
std::filesystem::path GetCliBuildDir(std::string_view version);

// The cache root's "launchers"; not created.
std::filesystem::path GetLaunchersDir();

// "unix:" and the daemon socket, or the target of the link standing there.
std::string GetUnixAddressForClient(const Paths& paths);

// "localhost:<port>" from the daemon's port file, read under the port lock;
// empty when the daemon recorded no port.
std::string GetTCPAddressForClient(const Paths& paths);

// The unix address when the daemon's socket (or its link) is there, else
// the TCP address, else the unix address.
std::string GetAddressForClient(const Paths& paths);

// The `cli: version` that the repository's .torvy/torvy.yaml pins, read
// from that file alone, the one the launcher picks the program by: empty
// when it pins none, no value when the file cannot be read or parsed.
std::optional<std::string> ReadPinnedCliVersion(const Paths& paths);

// The launcher script that started the program: TORVY_LAUNCHER_PATH, else
// "torvy" on the PATH; nothing unless it is a regular file.
std::optional<std::filesystem::path> TryGetLauncherPath();

}  // namespace torvy::cli::config
