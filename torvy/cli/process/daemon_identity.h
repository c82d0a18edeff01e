// What a running daemon is, as its clients compare it with what they need.
#pragma once

#include <string>

namespace torvy::cli::process {

struct DaemonIdentity {
  // The version identity of the daemon's program (GetVersionIdentity).
  std::string version;
  // Whether the daemon runs its file monitor.
  bool has_monitor = false;
};

}  // namespace torvy::cli::process
