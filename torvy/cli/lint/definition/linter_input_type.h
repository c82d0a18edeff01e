// How a file besides a target was found to decide the target's result.
#pragma once

#include <cstdint>

namespace torvy::cli::lint {

// The numbers are the stored ones.
enum class LinterInputType : int32_t {
  kIncludeScan = 0,
  kHiddenConfigIncludeScan = 1,
  kInferredFromDiagnostic = 2,
};

}  // namespace torvy::cli::lint
