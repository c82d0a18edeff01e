#include "torvy/cli/actions/run/action_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/cli/actions/notification_manager.h"
#include "torvy/cli/actions/proto/v1/output.pb.h"
#include "torvy/cli/actions/run/action_command.h"
#include "torvy/cli/actions/run/run_test_util.h"
#include "torvy/cli/proto/v1/notification.pb.h"

namespace torvy::cli::actions {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ReadText;
using ::testing::UnorderedElementsAre;
using testing::WriteText;

constexpr char kLogConfig[] = R"(actions:
  enabled: [build]
  definitions:
    - id: build
      run: make -C ${workspace} all
      run_from: sub
      notify_on_error: true
      enabled: true
      triggers:
        - files: [src/a.cc]
        - git_hooks: [pre-commit]
    - id: quiet
      run: "false"
      notify_on_error: false
    - id: notes
      run: ./print-notes
      output_type: notification_v1
      notify_on_error: false
)";

// 2024-01-02 09:05:03 UTC and `micros` microseconds.
std::chrono::system_clock::time_point At(int64_t micros) {
  return std::chrono::system_clock::time_point(
      std::chrono::microseconds(1704186303LL * 1000000 + micros));
}

ExecutionResult Result(int exit_code, std::string out = "",
                       std::string err = "") {
  ExecutionResult result;
  result.exit_code = exit_code;
  result.out = std::move(out);
  result.err = std::move(err);
  return result;
}

class ActionLogTest : public testing::RepoFixture {
 protected:
  void SetUp() override { SetUpRepo(kLogConfig); }
};

TEST_F(ActionLogTest, RecordOfARun) {
  ActionRunContext run = MakeRun("build.git_hook.pre-commit", {"-j", "2"});
  const proto::v1::ActionLog log =
      BuildActionLog(run, Result(0, "built\n"), At(42'123));
  EXPECT_EQ(log.action_id(), "build");
  EXPECT_EQ(log.trigger(), "pre-commit");
  EXPECT_EQ(log.date(), "2024-01-02 09:05:03");
  EXPECT_EQ(log.timestamp(), 1704186303u);
  EXPECT_EQ(log.full_timestamp().seconds(), 1704186303);
  EXPECT_EQ(log.full_timestamp().nanos(), 42'123'000);
  EXPECT_FALSE(log.torvy_version().empty());
  // The templates as written.
  EXPECT_EQ(log.run(), "make -C ${workspace} all");
  EXPECT_EQ(log.run_from(), "sub");
  EXPECT_THAT(log.args(), ElementsAre("-j", "2"));
  ASSERT_TRUE(log.result().has_exit_code());
  EXPECT_EQ(log.result().exit_code(), 0);
  EXPECT_EQ(log.result().out(), "built\n");
  // Empty, but present.
  EXPECT_TRUE(log.result().has_err());
  EXPECT_FALSE(log.result().has_error_path());
  EXPECT_FALSE(log.has_action_output());

  const ActionRunContext manual = MakeRun("quiet");
  EXPECT_EQ(BuildActionLog(manual, Result(1), At(0)).trigger(), "manual");
}

TEST_F(ActionLogTest, FailureNotificationOnlyWhenAskedFor) {
  const ActionRunContext run = MakeRun("build.file.src/a.cc");
  ExecutionResult failed = Result(2, "", "boom");
  failed.error_path = "/r/x.yaml";
  const proto::v1::ActionLog log = BuildActionLog(run, failed, At(7000));
  EXPECT_EQ(log.result().error_path(), "/r/x.yaml");
  ASSERT_EQ(log.action_output().notifications_size(), 1);
  const cli::proto::v1::Notification& n = log.action_output().notifications(0);
  EXPECT_EQ(n.id(), "build_file_src__a_cc-failure");
  EXPECT_EQ(n.title(), "build failed");
  EXPECT_EQ(n.message(), "A recent run of action 'build' failed.");
  EXPECT_EQ(n.rendered(),
            "\x1b[1m\x1b[31m✖ A recent run of action 'build' failed. Run "
            "`torvy actions history build` to see the full log.\x1b[0m\n");
  ASSERT_EQ(n.commands_size(), 1);
  EXPECT_EQ(n.commands(0).title(), "Show history");
  EXPECT_EQ(n.commands(0).run(), "torvy actions history build");
  EXPECT_TRUE(n.commands(0).run_from().empty());
  EXPECT_EQ(n.priority(), cli::proto::v1::PRIORITY_LOW);
  EXPECT_EQ(n.timestamp(), log.timestamp());
  EXPECT_EQ(n.full_timestamp().nanos(), 7'000'000);
  EXPECT_FALSE(n.has_expiration());
  EXPECT_FALSE(n.has_icon());

  EXPECT_FALSE(
      BuildActionLog(MakeRun("quiet"), Result(2), At(0)).has_action_output());
}

TEST_F(ActionLogTest, FailureIdsReplaceSlashesAndDots) {
  const struct {
    std::string key;
    std::string id;
  } cases[] = {
      {"a.git_hook.pre-push", "a_git_hook_pre-push-failure"},
      {"a.file.src/x/y.cc", "a_file_src__x__y_cc-failure"},
      {"a./.", "a____-failure"},
      {"plain", "plain-failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(FailureNotificationId(c.key), c.id);
  }
}

TEST_F(ActionLogTest, PrintedNotificationsAreStampedWithTheRun) {
  const ActionRunContext run = MakeRun("notes");
  const std::string out = R"(notifications:
  - id: upgrade
    title: New version
    timestamp: 5
notifications_to_delete: [old]
)";
  const proto::v1::ActionLog log = BuildActionLog(run, Result(0, out), At(1));
  ASSERT_EQ(log.action_output().notifications_size(), 1);
  EXPECT_EQ(log.action_output().notifications(0).timestamp(), 1704186303u);
  EXPECT_EQ(log.action_output().notifications(0).full_timestamp().nanos(),
            1000);
  EXPECT_THAT(log.action_output().notifications_to_delete(),
              ElementsAre("old"));
  // A failed run's output is not read.
  EXPECT_FALSE(
      BuildActionLog(run, Result(3, "[not: yaml"), At(1)).has_action_output());
  EXPECT_THROW(BuildActionLog(run, Result(0, "[not: yaml"), At(1)),
               base::YamlParseException);
}

TEST_F(ActionLogTest, FileNamesKeepUnpaddedMilliseconds) {
  const struct {
    int64_t micros;
    int counter;
    std::string name;
  } cases[] = {
      {7'000, 0, "2024-01-02-09-05-03.7.yaml"},
      {42'999, 0, "2024-01-02-09-05-03.42.yaml"},
      {0, 0, "2024-01-02-09-05-03.0.yaml"},
      {999'999, 0, "2024-01-02-09-05-03.999.yaml"},
      {7'000, 2, "2024-01-02-09-05-03.7.2.yaml"},
  };
  const ActionRunContext run = MakeRun("quiet");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        LogFileName(BuildActionLog(run, Result(0), At(c.micros)), c.counter),
        c.name);
  }
}

TEST_F(ActionLogTest, RunsOfOneMillisecondKeepTheirOwnFiles) {
  const ActionRunContext run = MakeRun("quiet");
  const fs::path dir = scratch_.path() / "logs";
  fs::create_directories(dir);
  proto::v1::ActionLog first = BuildActionLog(run, Result(0, "one"), At(7'100));
  proto::v1::ActionLog second =
      BuildActionLog(run, Result(0, "two"), At(7'900));
  const fs::path a = WriteLogFile(first, dir);
  const fs::path b = WriteLogFile(second, dir);
  EXPECT_EQ(a.filename(), "2024-01-02-09-05-03.7.yaml");
  EXPECT_EQ(b.filename(), "2024-01-02-09-05-03.7.1.yaml");
  proto::v1::ActionLog read;
  base::MergeFromYamlString(read, "log", ReadText(a), {});
  EXPECT_EQ(read.result().out(), "one");
  EXPECT_EQ(read.full_timestamp().nanos(), 7'100'000);
  base::MergeFromYamlString(read, "log", ReadText(b), {});
  EXPECT_EQ(read.result().out(), "two");
  // A file ends with one newline after the document.
  EXPECT_TRUE(ReadText(a).ends_with("\n"));
  EXPECT_FALSE(fs::exists(fmt::format("{}.tmp", a.string())));

  // Many writers at once, in the same millisecond: every record stays.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { WriteLogFile(first, dir); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 10);
  EXPECT_THROW(WriteLogFile(first, dir / "missing"), std::exception);
}

TEST_F(ActionLogTest, RecordRunWritesLogAndNotifications) {
  const ActionRunContext run = MakeRun("notes");
  auto manager =
      std::make_shared<NotificationManager>(app_->paths->notifications_dir);
  cli::proto::v1::Notification old;
  old.set_id("old");
  manager->Write(old);
  const proto::v1::ActionLog log =
      BuildActionLog(run,
                     Result(0,
                            "notifications:\n  - id: fresh\n    title: Hi\n"
                            "notifications_to_delete: [old, ../../escape]\n"),
                     At(42'000));

  const fs::path path = RecordRun({*app_, manager}, log);
  EXPECT_EQ(path,
            app_->paths->actions_dir / "notes" / "2024-01-02-09-05-03.42.yaml");
  EXPECT_THAT(ReadText(path), HasSubstr("action_id: notes"));
  std::vector<std::string> ids;
  for (const auto& n : manager->ReadFile()) ids.push_back(n.id());
  EXPECT_THAT(ids, ElementsAre("fresh"));

  // Without a notification manager only the log is written.
  const proto::v1::ActionLog later = BuildActionLog(
      run, Result(0, "notifications:\n  - id: later\n"), At(43'000));
  RecordRun({*app_, nullptr}, later);
  ids.clear();
  for (const auto& n : manager->ReadFile()) ids.push_back(n.id());
  EXPECT_THAT(ids, ElementsAre("fresh"));
  EXPECT_TRUE(fs::exists(app_->paths->actions_dir / "notes" /
                         "2024-01-02-09-05-03.43.yaml"));
}

TEST(FormatUtcTimeTest, FormatsAndRefusesTooLongTexts) {
  EXPECT_EQ(FormatUtcTime(0, "%Y-%m-%d %H:%M:%S"), "1970-01-01 00:00:00");
  try {
    FormatUtcTime(0, "%Y-%m-%d %H:%M:%S and a rather long tail");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not parse date");
  }
}

}  // namespace
}  // namespace torvy::cli::actions
