/*
 * Maps a run mode to its enumerator's name; the switch has no default, so unlisted values fall
 * through to empty.
 */
#include "torvy/cli/context/run_mode.h"

namespace torvy::cli::context {

std::string_view RunModeName(RunMode mode) {
  switch (mode) {
    case RunMode::kClient:
      return "kClient";
    case RunMode::kDaemon:
      return "kDaemon";
    case RunMode::kLspProxy:
      return "kLspProxy";
    case RunMode::kUnknown:
      return "kUnknown";
  }
  return {};
}

}  // namespace torvy::cli::context
