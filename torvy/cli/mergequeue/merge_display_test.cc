#include "torvy/cli/mergequeue/merge_display.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "torvy/cli/tui/table.h"
#include "torvy/services/proto/edge/v1/common.pb.h"
#include "torvy/services/proto/merge/v1/merge_instance.pb.h"
#include "torvy/services/proto/merge/v1/merge_item.pb.h"
#include "torvy/services/proto/mergequeue/v1/queue.pb.h"

namespace torvy::cli::mergequeue {
namespace {

namespace edge = ::torvy::services::edge::proto::v1;
namespace merge = ::torvy::services::merge::proto::v1;
namespace mq = ::torvy::services::mergequeue::proto::v1;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// 2023-11-14 22:13:20 UTC.
constexpr int64_t kEpochSeconds = 1700000000;

template <typename Message>
Message FromJson(const std::string& json) {
  Message message;
  const auto status =
      google::protobuf::util::JsonStringToMessage(json, &message);
  EXPECT_TRUE(status.ok()) << status.ToString();
  return message;
}

// What a screen function writes, at 80 columns, with the clock at `now`.
class Capture {
 public:
  Capture(int color, system_clock::time_point now) {
    stream_ = open_memstream(&buffer_, &size_);
    screen_ =
        Screen{.stream = stream_, .color = color, .width = 80, .now = [now] {
                 return now;
               }};
  }
  ~Capture() {
    if (stream_ != nullptr) std::fclose(stream_);
    std::free(buffer_);
  }
  const Screen& screen() const { return screen_; }
  std::string Text() {
    std::fflush(stream_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE* stream_ = nullptr;
  Screen screen_;
};

system_clock::time_point At(int64_t seconds_after_epoch_time) {
  return system_clock::time_point(
      std::chrono::seconds(kEpochSeconds + seconds_after_epoch_time));
}

class MergeDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Local times of the queue API read as UTC here.
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
    setenv("TORVY_APP_URL", "https://app.example", 1);
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    unsetenv("TORVY_APP_URL");
  }

 private:
  std::optional<std::string> saved_tz_;
};

TEST(FormatRelativeTimeTest, QueueApiUnits) {
  struct {
    uint64_t ms;
    std::string want;
  } cases[] = {
      {0, "0 second ago"},          {999, "0 second ago"},
      {1'999, "1 second ago"},      {2'000, "2 seconds ago"},
      {59'999, "59 seconds ago"},   {60'000, "1 minute ago"},
      {119'999, "1 minute ago"},    {120'000, "2 minutes ago"},
      {3'600'000, "1 hour ago"},    {7'199'999, "1 hour ago"},
      {86'399'999, "23 hours ago"}, {86'400'000, "1 day ago"},
      {172'800'000, "2 days ago"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(FormatRelativeTime(c.ms), c.want);
  }
}

TEST(FormatRelativeTimeTest, MergeApiUnitsIncludingTheFuture) {
  constexpr int64_t kSecond = 1'000'000;
  struct {
    int64_t us;
    std::string want;
  } cases[] = {
      {kSecond / 2, "0 second ago"},
      {kSecond * 3 / 2, "1 second ago"},
      {2 * kSecond, "2 seconds ago"},
      {90 * kSecond, "1 minute ago"},
      {120 * kSecond, "2 minutes ago"},
      {119 * 60 * kSecond, "1 hour ago"},
      {2 * 3600 * kSecond, "2 hours ago"},
      {23 * 3600 * kSecond, "23 hours ago"},
      {25 * 3600 * kSecond, "1 day ago"},
      {48 * 3600 * kSecond, "2 days ago"},
      {-30 * kSecond, "-30 second ago"},
      {-90 * kSecond, "-1 minute ago"},
      {-2 * 3600 * kSecond, "-2 hour ago"},
      {-49 * 3600 * kSecond, "-2 day ago"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.us);
    EXPECT_EQ(FormatMergeRelativeTime(c.us), c.want);
  }
}

TEST(StateLookTest, MergeItemStatesGoByTheirNumbers) {
  struct {
    int state;
    std::string name;
    tui::Color color;
    std::string symbol;
  } cases[] = {
      {0, "Unspecified", tui::Color::kBlue, " "},
      {1, "Not Ready", tui::Color::kGrayLight, " "},
      {2, "Pending", tui::Color::kWhite, " "},
      {3, "Testing", tui::Color::kYellow, "\u07f7"},
      {4, "Merged", tui::Color::kGreen, "\u2714"},
      {5, "Failed", tui::Color::kRed, "\u2716"},
      {6, "Cancelled", tui::Color::kRed, "\u2716"},
      {7, "Tests Passed", tui::Color::kYellow, "\u07f7"},
      {8, "Pending Failure", tui::Color::kYellow, "\u07f7"},
      {42, "Unknown", tui::Color::kBlue, " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    const StateLook look = MergeItemStateLook(c.state);
    EXPECT_EQ(look.name, c.name);
    EXPECT_EQ(look.color, c.color);
    EXPECT_EQ(look.symbol, c.symbol);
  }
  EXPECT_EQ(MergeInstanceStateName(4), "Switching Modes");
  EXPECT_EQ(MergeInstanceStateName(9), "Unknown");
}

TEST(StateLookTest, QueueItemStates) {
  struct {
    int state;
    std::string name;
    tui::Color color;
    std::string symbol;
  } cases[] = {
      {0, "Unknown", tui::Color::kBlue, " "},
      {1, "Waiting", tui::Color::kGrayLight, " "},
      {2, "Queued", tui::Color::kWhite, " "},
      {3, "Testing", tui::Color::kYellow, " "},
      {4, "Testing", tui::Color::kYellow, "\u07f7"},
      {5, "Merging", tui::Color::kYellow, " "},
      {6, "Merging", tui::Color::kYellow, " "},
      {7, "Merged", tui::Color::kGreen, "\u2714"},
      {8, "Cancelled", tui::Color::kRed, "\u2716"},
      {9, "Failed", tui::Color::kRed, "\u2716"},
      {10, "Restarting", tui::Color::kWhite, " "},
      {11, "Waiting", tui::Color::kWhite, "\u23f3"},
      {12, "Unknown", tui::Color::kBlue, " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    const StateLook look = QueueItemStateLook(c.state);
    EXPECT_EQ(look.name, c.name);
    EXPECT_EQ(look.color, c.color);
    EXPECT_EQ(look.symbol, c.symbol);
  }
}

TEST_F(MergeDisplayTest, OlderTimelineEntriesFadeUnlessFinal) {
  Capture capture(1, At(0));
  tui::Table table;
  auto entry = [](int state) {
    mq::TimelineEntry e;
    e.set_state(static_cast<mq::QueueItemState>(state));
    e.set_epoch_ms(kEpochSeconds * 1000 + 999);
    e.set_message("m");
    return e;
  };
  AddQueueTimelineRow(capture.screen(), table,
                      entry(mq::QUEUE_ITEM_STATE_TESTING),
                      /*latest=*/true);
  AddQueueTimelineRow(capture.screen(), table,
                      entry(mq::QUEUE_ITEM_STATE_TESTING),
                      /*latest=*/false);
  AddQueueTimelineRow(capture.screen(), table,
                      entry(mq::QUEUE_ITEM_STATE_MERGED),
                      /*latest=*/false);
  const auto& rows = table.rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].cells[0].text, "11-14 22:13:20");
  EXPECT_EQ(rows[0].cells[0].color, tui::Color::kBlueLight);
  EXPECT_EQ(rows[0].cells[1].text, "\u07f7 Testing");
  EXPECT_EQ(rows[0].cells[1].color, tui::Color::kYellow);
  EXPECT_EQ(rows[0].cells[2].text, " m");
  EXPECT_EQ(rows[0].cells[2].color, tui::Color::kGrayLight);
  EXPECT_EQ(rows[1].cells[1].text, "  Testing");
  EXPECT_EQ(rows[1].cells[1].color, tui::Color::kGrayDark);
  EXPECT_EQ(rows[2].cells[1].text, "\u2714 Merged");
  EXPECT_EQ(rows[2].cells[1].color, tui::Color::kGreen);

  Capture plain(0, At(0));
  tui::Table uncoloured;
  AddQueueTimelineRow(plain.screen(), uncoloured,
                      entry(mq::QUEUE_ITEM_STATE_TESTING), true);
  for (const tui::Cell& cell : uncoloured.rows()[0].cells) {
    EXPECT_FALSE(cell.color.has_value()) << cell.text;
  }
}

TEST_F(MergeDisplayTest, MergeTimelineTimesAreUtcWithMicroseconds) {
  Capture capture(1, At(0));
  tui::Table table;
  struct {
    std::string json;
    std::string time;
    std::string state;
  } cases[] = {
      {R"({"state":"MERGE_ITEM_STATE_TESTS_PASSED",
           "timestamp":{"seconds":"1700000000","nanos":123456789}})",
       "11-14 22:13:20.123456", "\u07f7 Tests Passed"},
      {R"({"state":4})", "01-01 00:00:00.000000", "\u2714 Merged"},
      {R"({"state":99,"timestamp":{"seconds":"1700000000","nanos":999}})",
       "11-14 22:13:20.000000", "  Unknown"},
  };
  for (const auto& c : cases) {
    AddMergeTimelineRow(capture.screen(), table,
                        FromJson<merge::TimelineEntry>(c.json), true);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table.rows()[i].cells[0].text, cases[i].time);
    EXPECT_EQ(table.rows()[i].cells[1].text, cases[i].state);
  }
}

constexpr char kQueueJson[] = R"({
  "queue": {"torvyBranch": "main", "state": "QUEUE_STATE_RUNNING"},
  "mergedItemsPage": {"items": [
    {"queueItem": {"prNumber": 11, "state": "QUEUE_ITEM_STATE_MERGED",
                   "pullRequest": {"title": "Eleven"},
                   "timeline": [{"epochMs": "1699999880000"}]}}]},
  "queuedItemsPage": {"items": [
    {"queueItem": {"prNumber": 12, "state": "QUEUE_ITEM_STATE_TESTING",
                   "pullRequest": {"title": "A title long enough to be wrapped inside its own column of the table at eighty"},
                   "timeline": [{"epochMs": "1700000000000"}]}}]},
  "prequeueItemsPage": {"items": [
    {"queueItem": {"prNumber": 13, "state": "QUEUE_ITEM_STATE_PREQUEUE"}}]}
})";

TEST_F(MergeDisplayTest, QueueOverviewGoldenPlain) {
  Capture capture(0, At(7260));
  PrintQueueOverview(capture.screen(),
                     FromJson<edge::GetQueueResponse>(kQueueJson));
  EXPECT_EQ(capture.Text(),
            "\n"
            "Torvy Merge Status [main] [Running]\n"
            "\n"
            " \u2714 Merged   #11  Eleven\n"
            "                 Queued 2 hours ago\n"
            " \u07f7 Testing  #12  A title long enough to be wrapped inside "
            "its own column of the\n"
            "                 table at eighty\n"
            "                 Queued 2 hours ago\n"
            "   Waiting  #13\n"
            "\n");
}

TEST_F(MergeDisplayTest, QueueOverviewGoldenStyled) {
  Capture capture(1, At(30));
  edge::GetQueueResponse response =
      FromJson<edge::GetQueueResponse>(kQueueJson);
  response.clear_queued_items_page();
  response.clear_prequeue_items_page();
  PrintQueueOverview(capture.screen(), response);
  EXPECT_EQ(
      capture.Text(),
      "\n"
      "Torvy Merge Status \x1b[96m[main] \x1b[0m\x1b[32m[Running]\n\n\x1b[0m"
      " \x1b[0m\x1b[32m\u2714 Merged\x1b[0m  \x1b[0m\x1b[90m#11\x1b[0m  "
      "Eleven\n"
      "                \x1b[0m\x1b[90mQueued 2 minutes ago\x1b[0m\n");
}

TEST_F(MergeDisplayTest, StyledPiecesAreLeftOutInOtherModes) {
  Capture capture(2, At(0));
  merge::MergeInstance instance;
  instance.set_branch("main");
  PrintMergeStatus(capture.screen(), instance, {});
  EXPECT_EQ(capture.Text(), "\nTorvy Merge Status  No items in merge queue\n");
}

TEST_F(MergeDisplayTest, MergeItemScreenGoldenStyled) {
  Capture capture(1, At(0));
  const auto item = FromJson<merge::MergeItem>(R"({
    "pullRequest": {"prNumber": 17, "title": "Fix it", "author": "octo"},
    "timeline": [
      {"state": "MERGE_ITEM_STATE_PENDING", "message": "queued",
       "timestamp": {"seconds": "1700000000"}},
      {"state": "MERGE_ITEM_STATE_TESTING", "message": "testing",
       "timestamp": {"seconds": "1700000060", "nanos": 5000}}]})");
  PrintMergeItem(capture.screen(), item, {"github.com", "acme", "web"}, "main");
  EXPECT_EQ(
      capture.Text(),
      "\n"
      "\x1b[1m\x1b[32m#17 \x1b[0m\x1b[37mFix it \x1b[0m\x1b[90m(octo) \x1b[0m\n"
      " Learn more at \x1b[4mhttps://app.example/gh/acme/web/merge/main/17\n"
      "\x1b[0m\n"
      " \x1b[0m\x1b[94m11-14 22:14:20.000005\x1b[0m  \x1b[0m\x1b[33m\u07f7 "
      "Testing\x1b[0m  "
      "\x1b[0m\x1b[37m testing\x1b[0m\n"
      " \x1b[0m\x1b[94m11-14 22:13:20.000000\x1b[0m  \x1b[0m\x1b[90m  "
      "Pending\x1b[0m  "
      "\x1b[0m\x1b[37m queued\x1b[0m\n");
}

TEST_F(MergeDisplayTest, MergeItemWithoutPullRequestOrTimeline) {
  Capture bare(0, At(0));
  PrintMergeItem(bare.screen(), merge::MergeItem(), {"h", "o", "n"}, "main");
  EXPECT_EQ(bare.Text(), "\n");
}

TEST_F(MergeDisplayTest, MergeStatusGoldenPlain) {
  Capture capture(0, At(0));
  merge::MergeInstance instance;
  instance.set_branch("main");
  instance.set_state(merge::MERGE_INSTANCE_STATE_PAUSED);
  const auto merged = FromJson<merge::MergeItem>(R"({
    "state": "MERGE_ITEM_STATE_MERGED", "pullRequest": {"prNumber": 3, "title": "Three"},
    "stateChangedAt": {"seconds": "1699913600"}})");
  // Ahead of the local clock.
  const auto pending = FromJson<merge::MergeItem>(R"({
    "state": "MERGE_ITEM_STATE_PENDING", "pullRequest": {"prNumber": 4, "title": "Four"},
    "stateChangedAt": {"seconds": "1700000030"}})");
  PrintMergeStatus(capture.screen(), instance, {{merged}, {pending}});
  EXPECT_EQ(capture.Text(),
            "\n"
            "Torvy Merge Status [main] [Paused]\n"
            "\n"
            " \u2714 Merged   #3  Three\n"
            "                Updated 1 day ago\n"
            "\n"
            "   Pending  #4  Four\n"
            "                Updated -30 second ago\n"
            "\n");
}

TEST_F(MergeDisplayTest, SubmissionsGoldenPlain) {
  Capture capture(0, At(0));
  const auto page = FromJson<edge::QueueItemsPage>(R"({"items": [
    {"queueItem": {"prNumber": 8, "prBranch": "fix", "author": "octo",
                   "timeline": [{"state": "QUEUE_ITEM_STATE_QUEUED",
                                 "epochMs": "1700000000000", "message": "in"}]},
     "githubUser": {"login": "x"}},
    {"queueItem": {"prNumber": 8, "state": "QUEUE_ITEM_STATE_MERGED"}}]})");
  PrintSubmissions(capture.screen(), page, {"github.com", "acme", "web"});
  EXPECT_EQ(capture.Text(),
            "\n"
            "#8 PR Placeholder Text (octo) [fix]\n"
            " Learn more at https://app.example/gh/acme/web/merge/8\n"
            "\n"
            " 11-14 22:13:20    Queued   in\n"
            "\n\nPrevious Submissions\n\n"
            " -  Merged  -\n");
  Capture empty(0, At(0));
  PrintSubmissions(empty.screen(), edge::QueueItemsPage(), {"h", "o", "n"});
  EXPECT_EQ(empty.Text(), "");
}

}  // namespace
}  // namespace torvy::cli::mergequeue
