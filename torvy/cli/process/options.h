// How a run's commands may treat the repository's daemon, from the global
// options; one shared instance per run.
#pragma once

#include <optional>

namespace torvy::cli::process {

struct Options {
  // Whether the daemon must (true) or must not (false) run its file
  // monitor; absent: either will do.
  std::optional<bool> monitor;
  // Whether a command may launch, restart or stop the daemon.
  bool allow_daemon_start = true;
};

}  // namespace torvy::cli::process
