// What a running daemon is, as its process service reports it.
#pragma once

#include <string>

namespace torvy::cli::process {

struct DaemonIdentity {
  std::string version;
  bool has_monitor = true;
};

}  // namespace torvy::cli::process
