// How many processors this process may actually run on: its CPU affinity
// mask, capped by a cgroup CPU quota. Online processors overstate it under
// `taskset` and in containers. And a loop spread over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace torvy::base {

// The whole processors a cgroup v2 "cpu.max" text allows ("max 100000" or
// "<quota> <period>"), rounded up; nullopt for no limit or unreadable text.
std::optional<uint32_t> CpuMaxProcessors(std::string_view cpu_max);

// The same for cgroup v1's "cpu.cfs_quota_us" and "cpu.cfs_period_us" texts
// (a quota of -1 is no limit).
std::optional<uint32_t> CfsQuotaProcessors(std::string_view quota,
                                           std::string_view period);

// Processors in the affinity mask (online processors when it cannot be
// read), capped by the quota of this process's cgroup and its ancestors;
// at least 1.
uint32_t UsableProcessors();

// ParallelFor()
//
// Calls `work(i)` once for every i below `count`, on up to `threads`
// threads, the calling one included, each taking the next index in turn.
// Returns when all calls have returned. `work` must not throw. When no more
// threads can be started, those running do the rest.
void ParallelFor(size_t count, size_t threads,
                 const std::function<void(size_t)>& work);

// SpreadOverProcessors()
//
// ParallelFor() over the processors this process may use, each thread
// taking at least `per_thread` calls: a loop too short for two runs on the
// calling thread alone.
void SpreadOverProcessors(size_t count, size_t per_thread,
                          const std::function<void(size_t)>& work);

}  // namespace torvy::base
