// The daemon process: one per repository, serving its services until it is
// stopped or left idle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::daemon {

inline constexpr int64_t kDefaultIdleTimeoutSeconds = 10800;

// IdleTimeoutSeconds()
//
// The configured idle timeout ("90m", "1h30m", "inf") in whole seconds; 0
// never stops. Logs and falls back to 3 hours for text that does not parse
// and to 0 for negative durations.
int64_t IdleTimeoutSeconds(const std::optional<std::string>& configured);

// Run()
//
// Serves the repository of `context` until the daemon is stopped: locks
// "server.lock" (printing "Daemon is already running" when another daemon
// holds it), writes the daemon files and the port, and returns after the
// server has stopped. `monitor` overrides whether the file monitor runs.
// Throws when the daemon's directory is unsafe or the server cannot start.
void Run(context::AppContext& context, int& exit_code,
         std::optional<bool> monitor);

}  // namespace torvy::cli::daemon
