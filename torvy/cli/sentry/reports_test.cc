/*
 * Captures events in memory instead of sending them, then checks their JSON and the returned ids.
 * The fixture installs a transport that records each event and answers with accept_, and it clears
 * the global breadcrumbs around each test. The reporting tests call the internal overloads with a
 * chosen release type, so the kind of build running them does not decide the result.
 */
#include "torvy/cli/sentry/reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "torvy/cli/sentry/breadcrumbs.h"

namespace torvy::cli::sentry {
namespace {

using base::ReleaseType;
using ::testing::MatchesRegex;

// Collects what would have gone to the service.
class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalBreadcrumbs().Clear();
    // The lambda holds a pointer to the fixture, so TearDown() must remove it before the fixture
    // is destroyed.
    SetEventTransport([this](const nlohmann::json& event) {
      sent_.push_back(event);
      // Read at each send, so a test can switch to rejection after SetUp() has run.
      return accept_;
    });
  }
  void TearDown() override {
    SetEventTransport(nullptr);
    GlobalBreadcrumbs().Clear();
  }

  std::vector<nlohmann::json> sent_;
  bool accept_ = true;
};

TEST_F(ReportsTest, MessageEventCarriesSummaryAsNoticeAndEmptyMaps) {
  std::optional<std::string> id = internal::TryReportMessage(
      ReleaseType::kProd, "Applying init changes failed", "could not apply", {},
      {});
  ASSERT_TRUE(id.has_value());
  EXPECT_THAT(*id, MatchesRegex("[0-9a-f]{32}"));
  ASSERT_EQ(sent_.size(), 1u);
  const nlohmann::json& event = sent_[0];
  EXPECT_EQ(event["event_id"], *id);
  EXPECT_EQ(event["message"], "Applying init changes failed");
  EXPECT_EQ(event["tags"], nlohmann::json::object());
  EXPECT_EQ(event["contexts"], nlohmann::json::object());
  EXPECT_EQ(event["exception"]["values"],
            nlohmann::json::parse(
                R"([{"type": "notice", "value": "could not apply"}])"));
}

TEST_F(ReportsTest, TagsAndContextsUseSnakeCaseNames) {
  nlohmann::json event = BuildSentryEvent(
      "m", {{SentryTag::kSessionType, "check"}, {SentryTag::kCallsite, "init"}},
      {{SentryContext::kReport, {{"linter", "ruff@1.0"}}}});
  // JSON objects compare by key, so the unspecified iteration order of the hash map does not
  // matter.
  EXPECT_EQ(event["tags"], nlohmann::json::parse(
                               R"({"session_type": "check",
                                   "callsite": "init"})"));
  EXPECT_EQ(event["contexts"],
            nlohmann::json::parse(R"({"report": {"linter": "ruff@1.0"}})"));
}

TEST_F(ReportsTest, ExceptionEventNamesTheTypeAndTheThrowFrames) {
  try {
    // Really thrown, not just constructed, because the frames come from the record of this
    // thread's last throw.
    throw std::out_of_range("index 7");
  } catch (const std::exception& e) {
    ASSERT_TRUE(internal::TryReportException(ReleaseType::kProd, e,
                                             "Exception in CLI: x", {}, {}));
  }
  ASSERT_EQ(sent_.size(), 1u);
  const nlohmann::json& entry = sent_[0]["exception"]["values"][0];
  // The exception was caught as std::exception, yet the entry must name its dynamic type.
  EXPECT_EQ(entry["type"], "std::out_of_range");
  EXPECT_EQ(entry["value"], "index 7");
  EXPECT_THAT(entry["thread_id"].get<std::string>(), MatchesRegex("[0-9]+"));
  const nlohmann::json& frames = entry["stacktrace"]["frames"];
  // Without this check an empty list would let the loop below pass with nothing tested.
  ASSERT_FALSE(frames.empty());
  for (const nlohmann::json& frame : frames) {
    EXPECT_THAT(frame["instruction_addr"].get<std::string>(),
                MatchesRegex("0x[0-9a-f]+"));
  }
}

TEST_F(ReportsTest, EventsCarryTheScopeBreadcrumbs) {
  AddBreadcrumb({.type = "log",
                 .message = "[a.cc:1] before\n",
                 .category = "log",
                 .level = "debug",
                 .timestamp = 5});
  ASSERT_TRUE(internal::TryReportMessage(ReleaseType::kProd, "m", "s", {}, {}));
  ASSERT_EQ(sent_.size(), 1u);
  const nlohmann::json& values = sent_[0]["breadcrumbs"]["values"];
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0]["message"], "[a.cc:1] before\n");
}

TEST_F(ReportsTest, NothingIsSentFromATestBuildOrWithoutATransport) {
  // Never thrown: a test build returns before the exception or its stack is looked at.
  std::runtime_error error("boom");
  EXPECT_FALSE(
      internal::TryReportException(ReleaseType::kTest, error, "m", {}, {}));
  EXPECT_FALSE(
      internal::TryReportMessage(ReleaseType::kTest, "m", "s", {}, {}));
  // Checked while the recording transport is still installed; after its removal an empty list
  // would prove nothing.
  EXPECT_TRUE(sent_.empty());

  SetEventTransport(nullptr);
  EXPECT_FALSE(
      internal::TryReportMessage(ReleaseType::kProd, "m", "s", {}, {}));
}

TEST_F(ReportsTest, ARejectedEventGivesNoReferenceId) {
  accept_ = false;
  EXPECT_FALSE(
      internal::TryReportMessage(ReleaseType::kProd, "m", "s", {}, {}));
  // The event did reach the transport, so the missing id comes from the rejection and not from an
  // earlier return.
  EXPECT_EQ(sent_.size(), 1u);
}

}  // namespace
}  // namespace torvy::cli::sentry
