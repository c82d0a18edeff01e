// The limiter shared by all runs of one linter command. The application
// context keeps one group per "<linter>/<command>" and changes its limit in
// place when the configuration changes, so sessions that already hold the
// group see the new limit.
#pragma once

#include <cstdint>
#include <mutex>

namespace torvy::base {

struct ConcurrencyGroup {
  // Guards `limit`.
  std::mutex mutex;
  // How many runs may proceed at once.
  uint64_t limit = 1;
};

}  // namespace torvy::base
