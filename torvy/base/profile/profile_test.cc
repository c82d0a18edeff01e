/*
 * Checks how profiling regions nest, print and clean up. The fixture swaps the default spdlog
 * logger for one that writes into a string stream, because that logger is where a finished tree is
 * sent. Some tests build region trees by hand with fixed times to compare exact text, while others
 * open real guards and match the durations by pattern.
 */
#include "torvy/base/profile/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace torvy::base::profile {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Makes the default logger write bare messages into `records_`.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old logger must be saved before the swap, since TearDown() puts it back. Without that,
    // later tests would log through a sink whose stream is gone.
    previous_ = spdlog::default_logger();
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(records_);
    logger_ = std::make_shared<spdlog::logger>("profile_test", sink_);
    logger_->set_pattern("%v");
    // Trees are logged at debug level, which a new spdlog logger drops because it starts at info.
    logger_->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger_);
  }
  void TearDown() override { spdlog::set_default_logger(previous_); }

  // The sink keeps a reference to this stream, so the stream is declared first and destroyed last.
  std::ostringstream records_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::logger> previous_;
};

std::unique_ptr<Region> MakeRegion(const char* name,
                                   const std::source_location* location,
                                   int64_t start, int64_t end) {
  auto region = std::make_unique<Region>();
  region->name = name;
  region->location = location;
  region->start = start;
  region->end = end;
  return region;
}

TEST_F(ProfileTest, PrintIndentsTreeByDepthInStartOrder) {
  // Static, because a region stores a pointer to its location and not a copy.
  static constexpr std::source_location kHere = std::source_location::current();
  const std::string file = kHere.file_name();
  const std::string line = std::to_string(kHere.line());
  const std::string column = std::to_string(kHere.column());

  // The span is 3,500,000 - 1,000,000 = 2,500,000 ns, printed as 2.5ms. The second child below
  // lasts 250,000 ns and prints as 0.25ms.
  auto root = MakeRegion("root", &kHere, 1'000'000, 3'500'000);
  root->children.push_back(MakeRegion("first", &kHere, 1'000'000, 2'000'000));
  root->children.push_back(MakeRegion(nullptr, nullptr, 2'000'000, 2'250'000));
  // Added last but printed before the second child, because a region's children are written
  // directly after it.
  root->children[0]->children.push_back(MakeRegion(nullptr, &kHere, 0, 0));
  Print(*root);

  const std::string location = file + ":" + line + ":" + column;
  EXPECT_EQ(records_.str(),
            "Profiling region:\n"
            "  " +
                location +
                ":root: 2.5ms\n"
                "    " +
                location +
                ":first: 1ms\n"
                // Without a name, the location's function names the region.
                "      " +
                location + ":" + kHere.function_name() +
                ": 0ms\n"
                // Without a location: empty file, line 0, column 0, no name.
                "    :0:0:: 0.25ms\n");
}

TEST_F(ProfileTest, OutermostRegionLogsWholeTreeOnce) {
  {
    TORVY_PROFILE_REGION("outer");
    ASSERT_NE(CurrentRegion(), nullptr);
    // Kept so that the same region can be recognised as current again once the inner scope closes.
    const Region* outer = CurrentRegion();
    {
      TORVY_PROFILE_REGION("a");
      EXPECT_EQ(CurrentRegion(), outer->children.at(0).get());
    }
    EXPECT_EQ(CurrentRegion(), outer);
    { TORVY_PROFILE_REGION("b"); }
    // Inner regions do not print on their own.
    EXPECT_EQ(records_.str(), "");
  }
  EXPECT_EQ(CurrentRegion(), nullptr);
  EXPECT_THAT(records_.str(),
              MatchesRegex("Profiling region:\n"
                           "  .*profile_test\\.cc:[0-9]+:[0-9]+:outer: .*ms\n"
                           "    .*:[0-9]+:[0-9]+:a: .*ms\n"
                           "    .*:[0-9]+:[0-9]+:b: .*ms\n"));
}

TEST_F(ProfileTest, EmptyGuardDoesNothing) {
  {
    RegionGuard guard;
    EXPECT_EQ(guard.region(), nullptr);
    EXPECT_EQ(CurrentRegion(), nullptr);
    // Ending an empty guard returns before touching the current region or the log, and the
    // destructor then does the same.
    EndRegion(guard);
  }
  EXPECT_EQ(CurrentRegion(), nullptr);
  EXPECT_EQ(records_.str(), "");
}

TEST_F(ProfileTest, EndedGuardIsEmptyAndRestoresParent) {
  static constexpr std::source_location kHere = std::source_location::current();
  RegionGuard outer("outer", &kHere);
  {
    RegionGuard inner("inner", &kHere);
    EndRegion(inner);
    EXPECT_EQ(inner.region(), nullptr);
    EXPECT_EQ(CurrentRegion(), outer.region());
    // The region outlives its guard because the parent's child list owns it, so reading it here is
    // valid until outer ends.
    const Region& ended = *outer.region()->children.at(0);
    EXPECT_GE(ended.end, ended.start);
  }  // the destructor finds the guard empty
  EXPECT_EQ(outer.region()->children.size(), 1u);
  EndRegion(outer);
  EXPECT_EQ(CurrentRegion(), nullptr);
  EXPECT_THAT(records_.str(), HasSubstr(":inner: "));
}

// A failing log must not leave the thread pointing at a freed region.
TEST_F(ProfileTest, FailedPrintStillResetsCurrentRegion) {
  // By default spdlog reports a sink's exception and carries on. This handler throws again, so the
  // failure leaves the log call and reaches EndRegion().
  logger_->set_error_handler(
      [](const std::string& message) { throw std::runtime_error(message); });
  class ThrowingSink : public spdlog::sinks::base_sink<std::mutex> {
   protected:
    void sink_it_(const spdlog::details::log_msg&) override {
      throw std::runtime_error("sink broke");
    }
    void flush_() override {}
  };
  // Appended after the string sink, so that the pop_back() below removes this one and leaves the
  // working sink in place.
  logger_->sinks().push_back(std::make_shared<ThrowingSink>());
  {
    TORVY_PROFILE_REGION("doomed");
    { TORVY_PROFILE_REGION("child"); }
  }
  EXPECT_EQ(CurrentRegion(), nullptr);

  // The thread can start a fresh tree afterwards.
  logger_->sinks().pop_back();
  { TORVY_PROFILE_REGION("next"); }
  EXPECT_THAT(records_.str(), ContainsRegex(":next: "));
}

TEST_F(ProfileTest, ThreadsKeepSeparateTrees) {
  TORVY_PROFILE_REGION("main thread");
  const Region* mine = CurrentRegion();
  // Starts out non-null, so the null check after the join can pass only if the thread stored its
  // own value.
  const Region* seen_by_other = mine;
  std::thread other([&] {
    // Read before the worker opens a region, to show that the main thread's open region is not
    // visible here.
    seen_by_other = CurrentRegion();
    TORVY_PROFILE_REGION("worker");
  });
  // The join comes before the checks, since both the captured variable and the log stream are
  // written by the worker. Its region is the root of its own tree, so it has been printed by then.
  other.join();
  EXPECT_EQ(seen_by_other, nullptr);
  EXPECT_TRUE(mine->children.empty());
  EXPECT_THAT(records_.str(), HasSubstr(":worker: "));
}

}  // namespace
}  // namespace torvy::base::profile
