// The runner's state for its own tests and benchmarks, which set it up and
// read it directly; nothing else reaches it.
//
//   RunnerTestPeer::State(runner).to_lint_ = paths;
#pragma once

#include "torvy/cli/lint/runner/runner.h"

namespace torvy::cli::lint {

struct RunnerTestPeer {
  static RunnerState& State(Runner& runner) { return runner; }
  static const RunnerState& State(const Runner& runner) { return runner; }
};

}  // namespace torvy::cli::lint
