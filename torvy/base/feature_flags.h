// The feature-flag client as its users see it: one boolean evaluation for
// the current user. The client may be missing (telemetry off, or it failed to
// start); users then take the flag's documented fallback.
#pragma once

#include <string_view>

namespace torvy::base {

class FeatureFlags {
 public:
  virtual ~FeatureFlags() = default;

  // The flag's value for the current user, or `fallback` when the client
  // does not know it.
  virtual bool BoolVariation(std::string_view key, bool fallback) = 0;
};

}  // namespace torvy::base
