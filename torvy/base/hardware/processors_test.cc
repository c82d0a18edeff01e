#include "torvy/base/hardware/processors.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>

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

}  // namespace
}  // namespace torvy::base
