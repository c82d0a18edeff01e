// The kind of process a run is: the command-line client, the per-repository
// daemon or the language-server proxy. `main` chooses it; it picks the run's
// log file and is what analytics report as the client kind.
#pragma once

#include <cstdint>

namespace torvy::cli::logging {

enum class RunMode : std::int32_t {
  kClient = 0,
  kDaemon = 1,
  kLspProxy = 2,
  kUnknown = 3,
};

}  // namespace torvy::cli::logging
