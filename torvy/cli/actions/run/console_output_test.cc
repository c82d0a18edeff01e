/*
 * Captures what is printed around an action run and compares it whole, so a stray space or escape
 * sequence fails a test. Run() loads a repository configuration with the wanted output level, sets
 * the console mode, builds an ActionConsoleOutput from that context, and then prints the start and
 * result lines in order. The ordering tests need no repository: they build history entries by hand
 * and sort or compare them.
 */
#include "torvy/cli/actions/run/console_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "torvy/cli/actions/proto/v1/output.pb.h"
#include "torvy/cli/actions/run/run_test_util.h"

namespace torvy::cli::actions {
namespace {

using ::testing::ElementsAre;

constexpr char kGrey[] = "\x1b[90m";
constexpr char kReset[] = "\x1b[0m";

class ConsoleOutputTest : public testing::RepoFixture {
 protected:
  // Everything printed around one run of "lint" at `level` (the
  // configuration's word, or nothing) in console mode `mode`.
  std::string Run(const std::string& level, int mode, int exit_code,
                  std::optional<std::string> log_path, bool more_follow) {
    // An empty level leaves the key out of the configuration, which exercises the default rather
    // than an empty value.
    SetUpRepo(level.empty() ? "actions: {}\n"
                            : "actions:\n  output_level: " + level + "\n");
    app_->color = mode;
    ActionConsoleOutput output(*app_, "lint");
    PrintActionStart(output);
    PrintActionResult(output, exit_code, log_path, more_follow);
    return Printed();
  }
};

TEST_F(ConsoleOutputTest, NothingAtLevelZero) {
  for (const std::string level : {"", "hidden"}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(Run(level, 0, 1, "log.yaml", true), "");
    // Run() sets up a repository on each call, so the previous one is torn down first. The
    // framework calls TearDown() once more after the test, so it has to tolerate a repeated call.
    TearDown();
  }
}

TEST_F(ConsoleOutputTest, ShortLevelPrintsTheResultLine) {
  EXPECT_EQ(Run("short", 0, 0, "x.yaml", false), "[ lint ] ✔ Done\n");
  TearDown();
  // Another action follows: a blank line after it.
  EXPECT_EQ(Run("short", 0, 0, std::nullopt, true), "[ lint ] ✔ Done\n\n");
}

TEST_F(ConsoleOutputTest, VerboseLevelAddsStartAndLogPath) {
  const std::string printed =
      Run("verbose", 0, 3, ".torvy/actions/lint/a.yaml", false);
  EXPECT_EQ(printed, "[ lint ] Started...\n[ lint ] ✖ Failed (exit code 3) " +
                         (repo_ / ".torvy/actions/lint/a.yaml").string() +
                         "\n");
  TearDown();
  // An absolute path stays as it is.
  EXPECT_EQ(Run("verbose", 0, 0, "/elsewhere/b.yaml", false),
            "[ lint ] Started...\n[ lint ] ✔ Done /elsewhere/b.yaml\n");
}

TEST_F(ConsoleOutputTest, StyledLinesAreGreyWithAColouredStatus) {
  // The status closes with two resets, after which grey is opened again for the newline alone.
  EXPECT_EQ(Run("short", 1, 2, std::nullopt, false),
            std::string(kGrey) + "[ lint ] \x1b[91m✖ Failed (exit code 2)" +
                kReset + kReset + kGrey + "\n" + kReset);
  TearDown();
  EXPECT_EQ(Run("short", 1, 0, std::nullopt, false),
            std::string(kGrey) + "[ lint ] \x1b[92m✔ Done" + kReset + kReset +
                kGrey + "\n" + kReset);
}

TEST_F(ConsoleOutputTest, OtherConsoleModesPrintNothing) {
  EXPECT_EQ(Run("verbose", 2, 1, "a.yaml", true), "");
}

// Without `seconds` the full timestamp stays unset, because merely calling its mutable accessor
// would make it present.
HistoryEntry Entry(const std::string& name, std::optional<int64_t> seconds,
                   int32_t nanos, uint64_t timestamp) {
  proto::v1::ActionLog log;
  if (seconds) {
    log.mutable_full_timestamp()->set_seconds(*seconds);
    log.mutable_full_timestamp()->set_nanos(nanos);
  }
  log.set_timestamp(timestamp);
  return {name, log};
}

// Two entries share second 200, so their nanoseconds decide: 9 is newer than 1.
TEST(HistoryOrderTest, NewestFirst) {
  std::vector<HistoryEntry> entries = {
      Entry("old", 100, 5, 100),
      Entry("newer-nanos", 200, 9, 200),
      Entry("newer-seconds", 300, 0, 300),
      Entry("same-second", 200, 1, 200),
  };
  SortHistory(entries);
  std::vector<std::string> names;
  for (const auto& [path, log] : entries) names.push_back(path.string());
  EXPECT_THAT(
      names, ElementsAre("newer-seconds", "newer-nanos", "same-second", "old"));
}

TEST(HistoryOrderTest, WithoutFullTimestampOnlySecondsCount) {
  // Full timestamps say b is newer; a lacks one, so whole seconds decide.
  const HistoryEntry a = Entry("a", std::nullopt, 0, 50);
  const HistoryEntry b = Entry("b", 999, 0, 40);
  EXPECT_TRUE(IsNewerLog(a, b));
  EXPECT_FALSE(IsNewerLog(b, a));
  // Here c has a full timestamp of 10 but a whole-second one of 60; since a has no full timestamp,
  // 60 against 50 decides.
  const HistoryEntry c = Entry("c", 10, 0, 60);
  EXPECT_TRUE(IsNewerLog(c, a));
}

}  // namespace
}  // namespace torvy::cli::actions
