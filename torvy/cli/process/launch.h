// The daemon as an operating-system process: launching it detached in the
// background, asking it to stop, and killing it when it does not; a process
// is signalled only when it provably is this repository's daemon.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace torvy::cli::config {
struct Paths;
}  // namespace torvy::cli::config

namespace torvy::cli::process {

// What a launch runs, all prepared before the process is forked.
struct LaunchSpec {
  std::filesystem::path executable;
  // Without argument zero: "daemon", "launch", ...
  std::vector<std::string> arguments;
  // Argument zero of the daemon, e.g. "torvy(repo)".
  std::string title;
  // Entries "NAME=value".
  std::vector<std::string> environment;
  std::filesystem::path stdout_log;
  std::filesystem::path stderr_log;
};

// DaemonLaunchSpec()
//
// The launch of this program's `daemon launch` with `extra_arguments` for
// the repository of `paths`: its logs "daemon_stdout.log" and
// "daemon_stderr.log" in the logs directory, the environment with
// TORVY_DAEMON_ARGS_SKIP=true.
LaunchSpec DaemonLaunchSpec(const config::Paths& paths,
                            const std::vector<std::string>& extra_arguments);

// LaunchDaemonProcess()
//
// Starts the daemon in a session of its own, with no terminal, standard
// input from /dev/null and its output in the two logs (created 0600,
// emptied first). Returns the daemon's pid once the intermediate child has
// exited and the daemon's program runs (0 when it could not be told).
// Throws ErrnoException when the pipe, the fork or a set-up step of the
// child fails.
pid_t LaunchDaemonProcess(const LaunchSpec& spec);

// DaemonHolder()
//
// The process holding the daemon's lock on "server.lock", when it runs this
// program's `daemon launch`; nothing otherwise (no holder, or a process of
// another program). Never throws.
std::optional<pid_t> DaemonHolder(const config::Paths& paths);

// KillDaemon()
//
// Kills the daemon of "server.pid" and "server.lock" when that process is
// DaemonHolder(); a pid naming any other process is never signalled. Once
// no process holds the lock, removes both files. Throws std::runtime_error
// "Failed to terminate daemon process." when the kill is refused. Returns
// whether a process was signalled.
bool KillDaemon(const config::Paths& paths);

// Shutdown()
//
// Asks the daemon to stop and waits until its lock is free: after `grace`
// it kills it (KillDaemon) and waits up to `kill_wait` more (not at all
// when the lock's holder is no daemon to kill), then throws
// SituationException naming "server.pid". Returns at once when no daemon
// holds the lock.
void Shutdown(const config::Paths& paths,
              std::chrono::milliseconds grace = std::chrono::seconds(2),
              std::chrono::milliseconds kill_wait = std::chrono::seconds(10));

}  // namespace torvy::cli::process
