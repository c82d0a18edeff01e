// Which notifications are due per client type and policy, and the state
// file that keeps when each was last shown.
#include "torvy/cli/actions/service/notification_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/cli/actions/data/torvy_cli_actions_data.h"
#include "torvy/cli/config/notifications.h"
#include "torvy/cli/config/proto/v1/notification.pb.h"
#include "torvy/cli/proto/v1/metadata.pb.h"
#include "torvy/cli/proto/v1/notification.pb.h"

namespace torvy::cli::actions {
namespace {

namespace fs = std::filesystem;
namespace cpb = cli::proto::v1;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Microseconds, the unit of NotificationState::Clock.
constexpr int64_t kStSecond = 1'000'000;
constexpr int64_t kStHour = 3600 * kStSecond;
// Well after the epoch, as the real clock is.
constexpr int64_t kStStart = 1'700'000'000 * kStSecond;

// An empty optional leaves the field unset. Select() then uses PRIORITY_UNSPECIFIED for the
// priority and 0 for the timestamp.
cpb::Notification StNote(const std::string& id, std::optional<int> priority,
                         std::optional<std::pair<int64_t, int32_t>> stamp) {
  cpb::Notification notification;
  notification.set_id(id);
  if (priority)
    notification.set_priority(static_cast<cpb::Priority>(*priority));
  if (stamp) {
    notification.mutable_full_timestamp()->set_seconds(stamp->first);
    notification.mutable_full_timestamp()->set_nanos(stamp->second);
  }
  return notification;
}

// Keeps the order of the list, so matchers on the ids also check the sorting.
std::vector<std::string> StIds(const std::vector<cpb::Notification>& list) {
  std::vector<std::string> ids;
  for (const auto& notification : list) ids.push_back(notification.id());
  return ids;
}

std::string StRead(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parses the default settings embedded in the program. The handlers must be added to the parser
// and validator before the merge that uses them.
config::proto::v1::NotificationConfig StBuiltInSleeps() {
  base::YamlParser parser;
  base::YamlValidator validator;
  config::Notifications::AddHandler(parser, validator, /*is_default=*/true);
  config::proto::v1::NotificationConfig config;
  base::MergeFromYamlString(
      config, "default_notification.yaml",
      std::string(data::kFiles.at("default_notification.yaml")),
      {.parser = &parser, .validator = &validator});
  return config;
}

// Gives each test its own state file and a clock that stands still until the test moves now_. The
// sleeps start as the built-in ones; a test that calls BuildSleepConfig() replaces them all.
class NotificationStateTest : public ::testing::Test {
 protected:
  NotificationStateTest()
      : dir_(base::AutoDeleteDir::Create("notification_state_test")),
        state_(file(), [this] { return now_; }) {
    state_.BuildSleepConfig(StBuiltInSleeps());
  }

  fs::path file() const { return dir_.path() / kNotificationsStateFile; }

  std::vector<std::string> Select(const std::vector<cpb::Notification>& all,
                                  int client, int policy) {
    return StIds(state_.Select(all, client, policy));
  }

  // The declaration order matters: members are initialised from top to bottom, and state_ needs
  // the path from dir_. Its clock reads now_ through `this`, so a change of now_ takes effect at
  // the next call.
  base::AutoDeleteDir dir_;
  int64_t now_ = kStStart;
  NotificationState state_;
};

TEST_F(NotificationStateTest, BuiltInSleepsShowLowPriorityToTheCliOncePerDay) {
  const std::vector<cpb::Notification> all = {
      StNote("low", cpb::PRIORITY_LOW, std::make_pair(100, 0))};
  EXPECT_THAT(Select(all, cpb::CLIENT_TYPE_CLI, cpb::NOTIFICATION_POLICY_ALL),
              ElementsAre("low"));
  // One hour short of the day that a low-priority notification sleeps for the CLI.
  now_ += 23 * kStHour;
  EXPECT_THAT(Select(all, cpb::CLIENT_TYPE_CLI, cpb::NOTIFICATION_POLICY_ALL),
              IsEmpty());
  // The language-server proxy sleeps 0 and keeps its own record.
  EXPECT_THAT(
      Select(all, cpb::CLIENT_TYPE_LSP_PROXY, cpb::NOTIFICATION_POLICY_ALL),
      ElementsAre("low"));
  // Even a sleep of 0 needs the clock to advance, because the elapsed time must exceed the sleep.
  // Without this microsecond the second call would return nothing.
  now_ += 1;
  EXPECT_THAT(
      Select(all, cpb::CLIENT_TYPE_LSP_PROXY, cpb::NOTIFICATION_POLICY_ALL),
      ElementsAre("low"));
  // The skipped call did not count as shown: a day after the first, it is due.
  now_ = kStStart + 24 * kStHour + 1;
  EXPECT_THAT(Select(all, cpb::CLIENT_TYPE_CLI, cpb::NOTIFICATION_POLICY_ALL),
              ElementsAre("low"));
}

TEST_F(NotificationStateTest, LatestShowsEachTimestampOnce) {
  const int64_t shown_at = now_;
  std::vector<cpb::Notification> all = {
      StNote("a", cpb::PRIORITY_HIGH, std::make_pair(1000, 0)),
      StNote("unstamped", cpb::PRIORITY_HIGH, std::nullopt)};
  // "a" dates from second 1000 and was never shown, so 0 < 1,000,000,000 takes it. "unstamped"
  // compares 0 < 0 and is left out.
  EXPECT_THAT(
      Select(all, cpb::CLIENT_TYPE_CLI, cpb::NOTIFICATION_POLICY_LATEST),
      ElementsAre("a"));
  // Skipped by LATEST, yet counted as shown.
  EXPECT_EQ(state_.LastShown(cpb::CLIENT_TYPE_CLI, "unstamped"), shown_at);
  now_ += kStSecond;
  // "a" was last shown at kStStart, long after second 1000, so it is no longer newer than its last
  // showing.
  EXPECT_THAT(
      Select(all, cpb::CLIENT_TYPE_CLI, cpb::NOTIFICATION_POLICY_LATEST),
      IsEmpty());
  // Only whole seconds count: a timestamp within the second it was last
  // shown is not newer, whatever its nanoseconds.
  all[0].mutable_full_timestamp()->set_seconds(now_ / kStSecond);
  // The call before recorded now_ as the last showing. The new timestamp falls in that same
  // second, so both sides are equal in microseconds and the strict comparison fails.
  all[0].mutable_full_timestamp()->set_nanos(999'999'999);
  now_ += kStSecond;
  EXPECT_THAT(
      Select(all, cpb::CLIENT_TYPE_CLI, cpb::NOTIFICATION_POLICY_LATEST),
      IsEmpty());
  // Five seconds after the last recorded showing, which the skipped call also moved forward. The
  // stamp lies ahead of the clock, which does not matter: only the last showing is compared.
  all[0].mutable_full_timestamp()->set_seconds(now_ / kStSecond + 5);
  now_ += kStSecond;
  EXPECT_THAT(
      Select(all, cpb::CLIENT_TYPE_CLI, cpb::NOTIFICATION_POLICY_LATEST),
      ElementsAre("a"));
}

TEST_F(NotificationStateTest, UnspecifiedPolicyTakesNothingButMarksShown) {
  const std::vector<cpb::Notification> all = {
      StNote("a", cpb::PRIORITY_LOW, std::make_pair(1, 0)),
      StNote("b", std::nullopt, std::nullopt)};
  EXPECT_THAT(
      Select(all, cpb::CLIENT_TYPE_CLI, cpb::NOTIFICATION_POLICY_UNSPECIFIED),
      IsEmpty());
  // Both ids carry the time of the call although the result was empty.
  EXPECT_EQ(state_.LastShown(cpb::CLIENT_TYPE_CLI, "a"), kStStart);
  EXPECT_EQ(state_.LastShown(cpb::CLIENT_TYPE_CLI, "b"), kStStart);
  // "a" now sleeps a day for the CLI.
  now_ += kStHour;
  // An hour is less than the day "a" sleeps, whereas "b", which has no priority, is already due.
  EXPECT_THAT(Select(all, cpb::CLIENT_TYPE_CLI, cpb::NOTIFICATION_POLICY_ALL),
              ElementsAre("b"));
}

TEST_F(NotificationStateTest, NewestFirstWithUnstampedLast) {
  // The input is neither ascending nor descending, so returning it unsorted would fail. The
  // expected order is 10.5 s, 10.2 s, 9.9 s, then the one without a timestamp.
  const std::vector<cpb::Notification> all = {
      StNote("zero", cpb::PRIORITY_HIGH, std::nullopt),
      StNote("ten-two", cpb::PRIORITY_HIGH, std::make_pair(10, 200'000'000)),
      StNote("nine", cpb::PRIORITY_HIGH, std::make_pair(9, 900'000'000)),
      StNote("ten-five", cpb::PRIORITY_HIGH, std::make_pair(10, 500'000'000))};
  EXPECT_THAT(Select(all, cpb::CLIENT_TYPE_CLI, cpb::NOTIFICATION_POLICY_ALL),
              ElementsAre("ten-five", "ten-two", "nine", "zero"));
}

TEST_F(NotificationStateTest, InfiniteSleepShowsOnce) {
  config::proto::v1::NotificationConfig config;
  (*(*config.mutable_sleep())["cli"].mutable_priority())["high"] = "inf";
  // Replaces the built-in sleeps of the fixture, so "high" for the CLI is the only setting left.
  state_.BuildSleepConfig(config);
  const std::vector<cpb::Notification> all = {
      StNote("a", cpb::PRIORITY_HIGH, std::make_pair(1, 0))};
  EXPECT_THAT(Select(all, cpb::CLIENT_TYPE_CLI, cpb::NOTIFICATION_POLICY_ALL),
              ElementsAre("a"));
  // 100,000 hours are 3.6e14 microseconds, far below the largest int64_t to which an infinite
  // sleep saturates. The first call still showed "a", because a notification never shown skips the
  // sleep check.
  now_ += 100'000 * kStHour;
  EXPECT_THAT(Select(all, cpb::CLIENT_TYPE_CLI, cpb::NOTIFICATION_POLICY_ALL),
              IsEmpty());
}

TEST_F(NotificationStateTest, SleepKeysInFullOrShortFormAndTheirErrors) {
  const struct {
    const char* client;
    const char* priority;
    const char* duration;
    const char* error;  // null: accepted
  } cases[] = {
      {"CLIENT_TYPE_CLI", "PRIORITY_LOW", "1h", nullptr},
      {"cli", "low", "1h", nullptr},
      {"lsp_proxy", "PRIORITY_HIGH", "0", nullptr},
      {"editor", "low", "1h", "Unknown client type editor"},
      {"cli", "urgent", "1h", "Unknown priority urgent"},
      {"cli", "low", "one day", "Could not parse duration one day"},
  };
  // The rows share one state_. Each call starts by clearing the settings, so no row depends on the
  // one before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " " + c.priority + " " + c.duration);
    config::proto::v1::NotificationConfig config;
    (*(*config.mutable_sleep())[c.client].mutable_priority())[c.priority] =
        c.duration;
    if (c.error == nullptr) {
      EXPECT_NO_THROW(state_.BuildSleepConfig(config));
    } else {
      try {
        state_.BuildSleepConfig(config);
        // Reached only when no exception came; without it a bad key that was accepted would pass
        // unnoticed.
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
  // "CLIENT_TYPE_CLI"/"PRIORITY_LOW" and "cli"/"low" name one setting.
  config::proto::v1::NotificationConfig config;
  (*(*config.mutable_sleep())["CLIENT_TYPE_CLI"].mutable_priority())["low"] =
      "1h";
  // The config mixes a full client name with a short priority name, so the checks below also show
  // that each key is resolved on its own.
  state_.BuildSleepConfig(config);
  const std::vector<cpb::Notification> all = {
      StNote("a", cpb::PRIORITY_LOW, std::make_pair(1, 0))};
  EXPECT_THAT(Select(all, cpb::CLIENT_TYPE_CLI, cpb::NOTIFICATION_POLICY_ALL),
              ElementsAre("a"));
  // Exactly one hour is not yet more than one hour. The empty result leaves the recorded time
  // alone, so a single microsecond more makes "a" due.
  now_ += kStHour;
  EXPECT_THAT(Select(all, cpb::CLIENT_TYPE_CLI, cpb::NOTIFICATION_POLICY_ALL),
              IsEmpty());
  now_ += 1;
  EXPECT_THAT(Select(all, cpb::CLIENT_TYPE_CLI, cpb::NOTIFICATION_POLICY_ALL),
              ElementsAre("a"));
}

TEST_F(NotificationStateTest, StateFileRoundTripKeepsWholeSeconds) {
  // The fraction is there to be lost: 10,900,000 divided by 1,000,000 is saved as 10 and read back
  // as 10,000,000.
  now_ = 10'900'000;  // 10.9 s after the epoch
  Select({StNote("a", cpb::PRIORITY_HIGH, std::nullopt)}, cpb::CLIENT_TYPE_CLI,
         cpb::NOTIFICATION_POLICY_ALL);
  // A client that asked without notifications is still written.
  Select({}, cpb::CLIENT_TYPE_LSP_PROXY, cpb::NOTIFICATION_POLICY_ALL);
  const std::string text = StRead(file());
  EXPECT_THAT(text, HasSubstr("last_shown: 10\n"));
  EXPECT_THAT(text, HasSubstr("client_type: lsp_proxy"));
  // The rename has moved the temporary file into place, so nothing is left under its name.
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));

  // A second object on the same path, as after a restart. It needs no test clock, since Read() and
  // Write() do not ask for the time.
  NotificationState reread(file());
  reread.Read();
  EXPECT_EQ(reread.LastShown(cpb::CLIENT_TYPE_CLI, "a"), 10'000'000);
  // The file lists this client without notifications, so the lookup finds the client but not the
  // id.
  EXPECT_EQ(reread.LastShown(cpb::CLIENT_TYPE_LSP_PROXY, "a"), 0);

  // Writing what was read gives the same document back.
  reread.Write();
  // Comparing the whole text also covers the sorted order of clients and the seconds: 10,000,000
  // is written as 10 again.
  EXPECT_EQ(StRead(file()), text);
}

TEST_F(NotificationStateTest, SelectionThatChangesNothingLeavesTheFile) {
  // The list is empty, but the client is new, and that alone causes the first write.
  Select({}, cpb::CLIENT_TYPE_CLI, cpb::NOTIFICATION_POLICY_ALL);
  ASSERT_THAT(StRead(file()), HasSubstr("client_type: cli"));
  // A stand-in tells whether the file was written again.
  std::ofstream(file()) << "kept\n";
  now_ += kStHour;
  // Now the client is known and the list is empty, so Write() is not called, however far the clock
  // has moved.
  Select({}, cpb::CLIENT_TYPE_CLI, cpb::NOTIFICATION_POLICY_ALL);
  EXPECT_EQ(StRead(file()), "kept\n");
  // A client not seen before, or any notification, is a change.
  Select({}, cpb::CLIENT_TYPE_LSP_PROXY, cpb::NOTIFICATION_POLICY_ALL);
  EXPECT_THAT(StRead(file()), HasSubstr("client_type: lsp_proxy"));
  // Puts the marker back, because the call for the new client has just overwritten it.
  std::ofstream(file()) << "kept\n";
  Select({StNote("a", cpb::PRIORITY_HIGH, std::nullopt)}, cpb::CLIENT_TYPE_CLI,
         cpb::NOTIFICATION_POLICY_ALL);
  EXPECT_THAT(StRead(file()), HasSubstr("notification_id: a"));
}

TEST_F(NotificationStateTest, MissingOrCorruptFileGivesAnEmptyState) {
  NotificationState missing(dir_.path() / "absent");
  EXPECT_NO_THROW(missing.Read());
  EXPECT_EQ(missing.LastShown(cpb::CLIENT_TYPE_CLI, "a"), 0);

  // Three ways to fail: YAML that is not closed, a number where a list belongs, and a client type
  // name that does not exist. The file is made anew each round, since Read() deletes it.
  for (const char* corrupt :
       {"by_client: [\n", "by_client: 7\n",
        "by_client:\n  - client_type: CLIENT_TYPE_NONE\n"}) {
    SCOPED_TRACE(corrupt);
    std::ofstream(file()) << corrupt;
    NotificationState state(file());
    EXPECT_NO_THROW(state.Read());
    EXPECT_FALSE(fs::exists(file()));
  }
}

TEST_F(NotificationStateTest, UnwritableFileFailsTheSelectionAndKeepsMemory) {
  // The temporary file beside it can still be written; it is the rename that fails, as a file
  // cannot replace a directory.
  fs::create_directories(file());  // a directory where the file goes
  NotificationState state(file(), [this] { return now_; });
  EXPECT_ANY_THROW(state.Select({StNote("a", std::nullopt, std::nullopt)},
                                cpb::CLIENT_TYPE_CLI,
                                cpb::NOTIFICATION_POLICY_ALL));
  // The time was recorded before Write() threw, so "a" counts as shown although the caller never
  // received it.
  EXPECT_EQ(state.LastShown(cpb::CLIENT_TYPE_CLI, "a"), kStStart);
}

}  // namespace
}  // namespace torvy::cli::actions
