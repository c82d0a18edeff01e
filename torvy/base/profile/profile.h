// Profiling regions: a per-thread tree of timed scopes, logged at debug level
// when the outermost region of a thread ends.
//
// Example:
//   void Lint() {
//     TORVY_PROFILE_REGION("lint");  // times the rest of the scope
//     ...
//   }
//
// A default-constructed RegionGuard holds no region and does nothing, so a
// scope can carry a guard without paying for timing.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <vector>

namespace torvy::base::profile {

// One timed region and the regions started inside it.
struct Region {
  const char* name = nullptr;  // null: the location's function names it
  const std::source_location* location = nullptr;  // may be null
  int64_t start = 0;  // monotonic clock, nanoseconds
  int64_t end = 0;    // monotonic clock, nanoseconds
  std::vector<std::unique_ptr<Region>> children;  // in start order
};

// Opens a region on construction (unless empty) and ends it on destruction.
class RegionGuard {
 public:
  // An empty guard: ending it does nothing.
  RegionGuard() = default;
  // Starts a region as a child of the thread's current region, or as the
  // root of a new tree, and makes it current. `location` must outlive the
  // guard; the macro below passes a static one.
  RegionGuard(const char* name, const std::source_location* location);
  ~RegionGuard();

  RegionGuard(const RegionGuard&) = delete;
  RegionGuard& operator=(const RegionGuard&) = delete;

  const Region* region() const { return region_; }

 private:
  friend void EndRegion(RegionGuard& guard);

  Region* region_ = nullptr;
  Region* parent_ = nullptr;
  std::unique_ptr<Region> root_;  // set when this guard opened a tree
};

// EndRegion()
//
// Stamps the guard's region with its end time; for an outermost region it
// also logs the tree and frees it. Afterwards the parent is current again
// and the guard is empty. Never throws.
void EndRegion(RegionGuard& guard);

// Print()
//
// Logs the region tree at debug level on the default logger.
void Print(const Region& region);

// CurrentRegion()
//
// Returns the calling thread's innermost open region, or null.
const Region* CurrentRegion();

}  // namespace torvy::base::profile

#define TORVY_PROFILE_CONCAT_INNER(a, b) a##b
#define TORVY_PROFILE_CONCAT(a, b) TORVY_PROFILE_CONCAT_INNER(a, b)

// Times the rest of the enclosing scope as a region named `name` (a string
// literal, or nullptr to use the function's name).
#define TORVY_PROFILE_REGION(name)                                          \
  static constexpr std::source_location TORVY_PROFILE_CONCAT(               \
      torvy_profile_location_, __LINE__) = std::source_location::current(); \
  ::torvy::base::profile::RegionGuard TORVY_PROFILE_CONCAT(                 \
      torvy_profile_guard_, __LINE__)(                                      \
      name, &TORVY_PROFILE_CONCAT(torvy_profile_location_, __LINE__))
