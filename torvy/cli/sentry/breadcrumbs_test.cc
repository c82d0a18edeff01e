/*
 * Checks the breadcrumb buffer's bound, its order, its locking and its JSON form. Most cases build
 * their own buffer; the one on the process-wide buffer clears it before and after, because that
 * state outlives a single test.
 */
#include "torvy/cli/sentry/breadcrumbs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace torvy::cli::sentry {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

Breadcrumb Crumb(std::string message) {
  return {.type = "log",
          .message = std::move(message),
          .category = "log",
          .level = "info",
          .timestamp = 1700000000};
}

TEST(BreadcrumbBufferTest, KeepsTheNewestUpToTheBoundOldestFirst) {
  BreadcrumbBuffer buffer(3);
  for (const char* message : {"a", "b", "c", "d", "e"}) {
    buffer.Add(Crumb(message));
  }
  EXPECT_THAT(buffer.Snapshot(), ElementsAre(Field(&Breadcrumb::message, "c"),
                                             Field(&Breadcrumb::message, "d"),
                                             Field(&Breadcrumb::message, "e")));

  // Lowering the bound drops the oldest at once.
  buffer.SetMaxBreadcrumbs(1);
  EXPECT_THAT(buffer.Snapshot(), ElementsAre(Field(&Breadcrumb::message, "e")));
}

TEST(BreadcrumbBufferTest, TheGlobalScopeKeepsAHundredByDefault) {
  EXPECT_EQ(GlobalBreadcrumbs().max_breadcrumbs(), 100u);
  // Entries left by earlier code in this process would otherwise take part in the counts below.
  GlobalBreadcrumbs().Clear();
  for (int i = 0; i < 150; ++i) {
    AddBreadcrumb(Crumb(std::to_string(i)));
  }
  std::vector<Breadcrumb> kept = GlobalBreadcrumbs().Snapshot();
  ASSERT_EQ(kept.size(), 100u);
  // Of the messages 0 to 149 the bound of 100 drops the first 50, 0 to 49, so 50 is the oldest
  // left.
  EXPECT_EQ(kept.front().message, "50");
  EXPECT_EQ(kept.back().message, "149");
  GlobalBreadcrumbs().Clear();
}

TEST(BreadcrumbBufferTest, ConcurrentWritersLoseNothingBelowTheBound) {
  // The bound lies above the 4 * 1000 = 4000 entries written, so trimming cannot account for a
  // missing one.
  BreadcrumbBuffer buffer(10000);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&buffer] {
      for (int i = 0; i < 1000; ++i) buffer.Add(Crumb("x"));
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(buffer.Snapshot().size(), 4000u);
}

TEST(BreadcrumbBufferTest, JsonHasTheServiceKeysWithANumericTimestamp) {
  nlohmann::json json = BreadcrumbToJson(Crumb("[a.cc:3] hi\n"));
  EXPECT_EQ(json, nlohmann::json::parse(R"({"type": "log",
      "message": "[a.cc:3] hi\n", "category": "log", "level": "info",
      "timestamp": 1700000000})"));
  // Needed besides the comparison above, since the JSON library treats an integer and an equal
  // floating-point number as equal.
  EXPECT_TRUE(json["timestamp"].is_number_integer());
}

}  // namespace
}  // namespace torvy::cli::sentry
