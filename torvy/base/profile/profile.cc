#include "torvy/base/profile/profile.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <string>

namespace torvy::base::profile {
namespace {

thread_local Region* current_region = nullptr;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void FormatRegion(const Region& region, int depth, std::string& out) {
  const char* file = "";
  uint_least32_t line = 0;
  uint_least32_t column = 0;
  const char* name = region.name;
  if (region.location != nullptr) {
    file = region.location->file_name();
    line = region.location->line();
    column = region.location->column();
    if (name == nullptr) name = region.location->function_name();
  }
  if (name == nullptr) name = "";
  const std::chrono::duration<float, std::milli> duration(
      static_cast<float>(region.end - region.start) / 1e6f);
  fmt::format_to(std::back_inserter(out), "{:{}}{}:{}:{}:{}: {}\n", "",
                 2 * depth, file, line, column, name, duration);
  for (const auto& child : region.children) {
    FormatRegion(*child, depth + 1, out);
  }
}

}  // namespace

RegionGuard::RegionGuard(const char* name, const std::source_location* location)
    : parent_(current_region) {
  auto region = std::make_unique<Region>();
  region->name = name;
  region->location = location;
  region_ = region.get();
  if (parent_ != nullptr) {
    parent_->children.push_back(std::move(region));
  } else {
    root_ = std::move(region);
  }
  current_region = region_;
  // Last, so that setting up the region is not timed.
  region_->start = NowNanos();
}

RegionGuard::~RegionGuard() { EndRegion(*this); }

void EndRegion(RegionGuard& guard) {
  Region* region = guard.region_;
  if (region == nullptr) return;
  region->end = NowNanos();
  if (guard.parent_ == nullptr) {
    try {
      Print(*region);
    } catch (...) {
      // Profiling output is best effort. The tree is still freed and the
      // thread's current region reset below: keeping a pointer to a region
      // that its guard is about to free would leave it dangling.
    }
    while (!region->children.empty()) region->children.pop_back();
  }
  current_region = guard.parent_;
  guard.region_ = nullptr;
  guard.root_.reset();
}

void Print(const Region& region) {
  std::string text;
  FormatRegion(region, 1, text);
  text.pop_back();  // the final line feed
  spdlog::default_logger_raw()->log(
      spdlog::source_loc{__FILE__, __LINE__, "Print"}, spdlog::level::debug,
      "Profiling region:\n{}", text);
}

const Region* CurrentRegion() { return current_region; }

}  // namespace torvy::base::profile
