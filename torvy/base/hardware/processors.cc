#include "torvy/base/hardware/processors.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace torvy::base {
namespace {

std::optional<int64_t> ParseProcessorInteger(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  int64_t value = 0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<uint32_t> QuotaProcessors(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  const int64_t whole = (quota + period - 1) / period;
  return static_cast<uint32_t>(std::clamp<int64_t>(whole, 1, UINT32_MAX));
}

std::string ReadSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The cgroup quota in force: the tightest over the process's cgroup and its
// ancestors, in whichever hierarchy is mounted.
std::optional<uint32_t> CgroupProcessors() {
  std::optional<uint32_t> tightest;
  auto tighten = [&](std::optional<uint32_t> limit) {
    if (limit && (!tightest || *limit < *tightest)) tightest = limit;
  };
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroups, line)) {
    // "<id>:<controllers>:<path>"
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::filesystem::path group = line.substr(second + 1);
    const bool v2 = controllers.empty();
    bool v1_cpu = false;
    std::stringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      v1_cpu = v1_cpu || name == "cpu";
    }
    if (!v2 && !v1_cpu) continue;
    const std::filesystem::path mount =
        v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/" + controllers;
    for (std::filesystem::path at = group.relative_path();;
         at = at.parent_path()) {
      const std::filesystem::path dir = mount / at;
      if (v2) {
        tighten(CpuMaxProcessors(ReadSmallFile(dir / "cpu.max")));
      } else {
        tighten(CfsQuotaProcessors(ReadSmallFile(dir / "cpu.cfs_quota_us"),
                                   ReadSmallFile(dir / "cpu.cfs_period_us")));
      }
      if (at.empty()) break;
    }
  }
  return tightest;
}

}  // namespace

std::optional<uint32_t> CpuMaxProcessors(std::string_view cpu_max) {
  const size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::optional<int64_t> quota =
      ParseProcessorInteger(cpu_max.substr(0, space));
  const std::optional<int64_t> period =
      ParseProcessorInteger(cpu_max.substr(space + 1));
  if (!quota || !period) return std::nullopt;
  return QuotaProcessors(*quota, *period);
}

std::optional<uint32_t> CfsQuotaProcessors(std::string_view quota,
                                           std::string_view period) {
  const std::optional<int64_t> q = ParseProcessorInteger(quota);
  const std::optional<int64_t> p = ParseProcessorInteger(period);
  if (!q || !p) return std::nullopt;
  return QuotaProcessors(*q, *p);
}

uint32_t UsableProcessors() {
  long count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    count = CPU_COUNT(&set);
  } else {
    count = ::sysconf(_SC_NPROCESSORS_ONLN);
  }
  uint32_t usable = count > 0 ? static_cast<uint32_t>(count) : 1;
  if (std::optional<uint32_t> quota = CgroupProcessors()) {
    usable = std::min(usable, *quota);
  }
  return std::max<uint32_t>(usable, 1);
}

void ParallelFor(size_t count, size_t threads,
                 const std::function<void(size_t)>& work) {
  threads = std::clamp<size_t>(threads, 1, std::max<size_t>(count, 1));
  std::atomic<size_t> next = 0;
  auto run = [&] {
    for (size_t i;
         (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      work(i);
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) {
    try {
      workers.emplace_back(run);
    } catch (const std::system_error&) {
      break;
    }
  }
  run();
  for (std::thread& worker : workers) worker.join();
}

void SpreadOverProcessors(size_t count, size_t per_thread,
                          const std::function<void(size_t)>& work) {
  const size_t threads = count / std::max<size_t>(per_thread, 1);
  if (threads < 2) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  ParallelFor(count, std::min<size_t>(UsableProcessors(), threads), work);
}

}  // namespace torvy::base
