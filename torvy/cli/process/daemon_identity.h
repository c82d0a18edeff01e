// What a running daemon is, as its clients compare it with what they need.
#pragma once

#include <optional>
#include <string>

namespace torvy::cli::process {

struct DaemonIdentity {
  // The version identity of the daemon's program (GetVersionIdentity).
  std::string version;
  // Whether the daemon runs its file monitor.
  bool has_monitor = false;
  // The repository's pinned cli version when the daemon started (empty:
  // none); no value when the configuration could not be read.
  std::optional<std::string> pinned_version;
};

}  // namespace torvy::cli::process
