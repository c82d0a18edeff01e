// The run mode as the application context holds it. The enumeration itself
// lives with the loggers, which pick the log file from it.
#pragma once

#include <string_view>

#include "torvy/cli/logging/logging.h"
#include "torvy/cli/logging/run_mode.h"

namespace torvy::cli::context {

using logging::LogFileName;
using logging::RunMode;

// RunModeName()
//
// The enumerator's name ("kClient", ...), as analytics report it; empty for
// a value outside the enumeration.
std::string_view RunModeName(RunMode mode);

}  // namespace torvy::cli::context
