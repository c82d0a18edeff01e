/*
 * Keeps a bounded history of log records behind one mutex and turns it into JSON for error events.
 * Writers reach the process-wide buffer through AddBreadcrumb(), which appends and trims under a
 * single lock. A reader takes a Snapshot() and formats that copy, so the lock is not held while
 * JSON is built.
 */
#include "torvy/cli/sentry/breadcrumbs.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace torvy::cli::sentry {

void BreadcrumbBuffer::Add(Breadcrumb breadcrumb) {
  std::lock_guard lock(mutex_);
  breadcrumbs_.push_back(std::move(breadcrumb));
  TrimLocked();
}

void BreadcrumbBuffer::SetMaxBreadcrumbs(size_t max_breadcrumbs) {
  std::lock_guard lock(mutex_);
  max_ = max_breadcrumbs;
  TrimLocked();
}

size_t BreadcrumbBuffer::max_breadcrumbs() const {
  std::lock_guard lock(mutex_);
  return max_;
}

std::vector<Breadcrumb> BreadcrumbBuffer::Snapshot() const {
  std::lock_guard lock(mutex_);
  return {breadcrumbs_.begin(), breadcrumbs_.end()};
}

void BreadcrumbBuffer::Clear() {
  std::lock_guard lock(mutex_);
  breadcrumbs_.clear();
}

// The caller must already hold mutex_, which cannot be locked twice by one thread. With max_ at 3
// and five entries, two are popped from the front; a bound of zero empties the list.
void BreadcrumbBuffer::TrimLocked() {
  while (breadcrumbs_.size() > max_) {
    breadcrumbs_.pop_front();
  }
}

BreadcrumbBuffer& GlobalBreadcrumbs() {
  // Never destroyed: loggers may still write from other threads during exit.
  static auto* scope = new BreadcrumbBuffer();
  return *scope;
}

void AddBreadcrumb(Breadcrumb breadcrumb) {
  GlobalBreadcrumbs().Add(std::move(breadcrumb));
}

nlohmann::json BreadcrumbToJson(const Breadcrumb& breadcrumb) {
  return {{"type", breadcrumb.type},
          {"message", breadcrumb.message},
          {"category", breadcrumb.category},
          {"level", breadcrumb.level},
          {"timestamp", breadcrumb.timestamp}};
}

nlohmann::json BreadcrumbsToJson(const std::vector<Breadcrumb>& breadcrumbs) {
  // Starts as an explicit array so that an empty list serializes as [] and not as null.
  nlohmann::json list = nlohmann::json::array();
  for (const Breadcrumb& breadcrumb : breadcrumbs) {
    list.push_back(BreadcrumbToJson(breadcrumb));
  }
  return list;
}

}  // namespace torvy::cli::sentry
