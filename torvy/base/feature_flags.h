// The feature-flag client as its users see it: one boolean evaluation for
// the current user. The client may be missing (telemetry off, or it failed to
// start); users then take the flag's documented fallback.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace torvy::base {

class FeatureFlags {
 public:
  virtual ~FeatureFlags() = default;

  // The flag's value for the current user, or `fallback` when the client
  // does not know it.
  virtual bool BoolVariation(std::string_view key, bool fallback) = 0;
};

namespace detail {
struct FeatureFlagsSlot {
  std::mutex mutex;
  std::shared_ptr<FeatureFlags> client;
};
inline FeatureFlagsSlot& ProcessFeatureFlagsSlot() {
  static FeatureFlagsSlot slot;
  return slot;
}
}  // namespace detail

// SetProcessFeatureFlags()
//
// Installs the process-wide client, once, at start-up: users keep plain
// pointers to it.
inline void SetProcessFeatureFlags(std::shared_ptr<FeatureFlags> client) {
  detail::FeatureFlagsSlot& slot = detail::ProcessFeatureFlagsSlot();
  std::lock_guard lock(slot.mutex);
  slot.client = std::move(client);
}

// GetProcessFeatureFlags()
//
// The process-wide client, or null while none is installed.
inline FeatureFlags* GetProcessFeatureFlags() {
  detail::FeatureFlagsSlot& slot = detail::ProcessFeatureFlagsSlot();
  std::lock_guard lock(slot.mutex);
  return slot.client.get();
}

}  // namespace torvy::base
