// The severity of a diagnostic, as thresholds and results compare it.
#pragma once

#include <cstdint>

namespace torvy::cli::lint {

enum class Level : int32_t {
  kNote = 0,
  kLow = 1,
  kMedium = 2,
  kHigh = 3,
  kNone = 4,
};

}  // namespace torvy::cli::lint
