#include "torvy/base/hardware/processors.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace torvy::base {
namespace {

TEST(CpuMaxProcessorsTest, RoundsQuotaUpAndIgnoresNoLimit) {
  struct Case {
    const char* text;
    std::optional<uint32_t> expected;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000", 2},
      {"50000 100000\n", 1},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"0 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"-5 100000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CpuMaxProcessors(c.text), c.expected);
  }
}

TEST(CfsQuotaProcessorsTest, MinusOneIsNoLimit) {
  EXPECT_EQ(CfsQuotaProcessors("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(CfsQuotaProcessors("300000\n", "100000\n"), 3u);
  EXPECT_EQ(CfsQuotaProcessors("250000\n", "100000\n"), 3u);
  EXPECT_EQ(CfsQuotaProcessors("", ""), std::nullopt);
}

// Affinity applies to the calling thread, which is what is read back.
TEST(UsableProcessorsTest, FollowsTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(original), &original), 0);
  int first = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
    if (CPU_ISSET(cpu, &original)) first = cpu;
  }
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  const uint32_t pinned = UsableProcessors();
  ASSERT_EQ(::sched_setaffinity(0, sizeof(original), &original), 0);
  EXPECT_EQ(pinned, 1u);
  EXPECT_LE(UsableProcessors(), static_cast<uint32_t>(CPU_COUNT(&original)));
  EXPECT_GE(UsableProcessors(), 1u);
}

TEST(ParallelForTest, CallsEachIndexOnceForAnyThreadCount) {
  for (const size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{1000}}) {
    for (const size_t threads : {size_t{0}, size_t{1}, size_t{3}, size_t{64}}) {
      std::vector<std::atomic<int>> calls(count);
      ParallelFor(count, threads, [&](size_t i) { calls[i].fetch_add(1); });
      for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(calls[i].load(), 1) << "index " << i << " of " << count
                                      << ", " << threads << " threads";
      }
    }
  }
}

TEST(SpreadOverProcessorsTest, AShortLoopStaysOnTheCallingThread) {
  const std::thread::id caller = std::this_thread::get_id();
  for (const size_t count : {size_t{0}, size_t{1}, size_t{199}, size_t{5000}}) {
    std::vector<std::atomic<int>> calls(count);
    std::atomic<bool> elsewhere = false;
    SpreadOverProcessors(count, 100, [&](size_t i) {
      calls[i].fetch_add(1);
      if (std::this_thread::get_id() != caller) elsewhere = true;
    });
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(calls[i].load(), 1) << "index " << i << " of " << count;
    }
    if (count < 200) EXPECT_FALSE(elsewhere.load()) << count << " calls";
  }
}

TEST(ParallelForTest, RunsTheCallsAtOnce) {
  // Each call waits for the others: on fewer threads than calls they could
  // never all be in at once.
  constexpr size_t kCalls = 4;
  std::atomic<size_t> inside = 0;
  std::atomic<bool> all_met = true;
  ParallelFor(kCalls, kCalls, [&](size_t) {
    inside.fetch_add(1);
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (inside.load() < kCalls) {
      if (std::chrono::steady_clock::now() > give_up) {
        all_met = false;
        return;
      }
      std::this_thread::yield();
    }
  });
  EXPECT_TRUE(all_met.load());
}

}  // namespace
}  // namespace torvy::base
