// The error-tracking scope's breadcrumbs: the recent log history that goes
// out with the next error event. Until a reporter is started they collect in
// the process-wide scope, and an event captured later carries them.
//
// Example:
//
//   AddBreadcrumb({.type = "log", .message = "[main.cc:12] started\n",
//                  .category = "log", .level = "info", .timestamp = now});
//   nlohmann::json crumbs = BreadcrumbsToJson(GlobalBreadcrumbs().Snapshot());
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace torvy::cli::sentry {

// One breadcrumb, as the error-tracking service receives it.
struct Breadcrumb {
  std::string type;
  std::string message;
  std::string category;
  std::string level;
  // Whole seconds since the Unix epoch.
  int64_t timestamp = 0;

  friend bool operator==(const Breadcrumb&, const Breadcrumb&) = default;
};

// The error-tracking library keeps this many unless told otherwise.
inline constexpr size_t kDefaultMaxBreadcrumbs = 100;

// BreadcrumbBuffer
//
// A bounded, thread-safe list of breadcrumbs, oldest first: once full, each
// new breadcrumb drops the oldest.
class BreadcrumbBuffer {
 public:
  explicit BreadcrumbBuffer(size_t max_breadcrumbs = kDefaultMaxBreadcrumbs)
      : max_(max_breadcrumbs) {}

  void Add(Breadcrumb breadcrumb);

  // Changes the bound; drops the oldest breadcrumbs beyond it.
  void SetMaxBreadcrumbs(size_t max_breadcrumbs);
  size_t max_breadcrumbs() const;

  // A copy of the breadcrumbs, oldest first.
  std::vector<Breadcrumb> Snapshot() const;
  void Clear();

 private:
  void TrimLocked();

  mutable std::mutex mutex_;
  std::deque<Breadcrumb> breadcrumbs_;
  size_t max_;
};

// GlobalBreadcrumbs()
//
// The process-wide scope's breadcrumbs; lives until the process ends.
BreadcrumbBuffer& GlobalBreadcrumbs();

// AddBreadcrumb()
//
// Adds `breadcrumb` to the process-wide scope; safe from any thread.
void AddBreadcrumb(Breadcrumb breadcrumb);

// The object the service expects: "type", "message", "category", "level"
// (strings) and "timestamp" (a number).
nlohmann::json BreadcrumbToJson(const Breadcrumb& breadcrumb);
nlohmann::json BreadcrumbsToJson(const std::vector<Breadcrumb>& breadcrumbs);

}  // namespace torvy::cli::sentry
