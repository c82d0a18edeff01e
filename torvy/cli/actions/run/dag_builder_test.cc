/*
 * Runs small shell actions through a real task manager and executor and checks the record and log
 * file that come out. The fixture loads one configuration, fixes the builder's clock and offers
 * helpers used in order: Build() adds the tasks, Execute() runs them and waits for the log task's
 * value. Task counts are checked between the two steps, as they show which preparation an action
 * brought in. The cases cover plain and runtime-backed actions, shared trigger keys, a failing
 * preparation and notification output.
 */
#include "torvy/cli/actions/run/dag_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/actions/notification_manager.h"
#include "torvy/cli/actions/proto/v1/output.pb.h"
#include "torvy/cli/actions/run/action_log.h"
#include "torvy/cli/actions/run/run_test_util.h"
#include "torvy/cli/proto/v1/notification.pb.h"

namespace torvy::cli::actions {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ReadText;
using ::testing::StartsWith;
using testing::WriteText;

// A node runtime whose copy cannot be fetched: nothing listens there.
constexpr char kDagConfig[] = R"(downloads:
  - name: unreachable-node
    downloads:
      - url: http://127.0.0.1:9/node-${version}.tar.gz
runtimes:
  definitions:
    - type: node
      download: unreachable-node
      version: 1.0.0
      enabled: true
      system_version: ignored
    - type: python
      enabled: true
      system_version: required
      version: ">=3.0.0"
      version_commands:
        - run: python3 --version
          parse_regex: Python ${semver}
      runtime_environment:
        - name: PATH
          list: ["${env.PATH}"]
      linter_environment:
        - name: LINTER_DIR
          value: ${linter}
actions:
  definitions:
    - id: plain
      run: echo plain-out; exit 4
      packages_file: ignored.txt
      notify_on_error: true
    - id: py
      run: echo "$LINTER_DIR"; test -d ${action}
      runtime: python
    - id: fetching
      run: echo never
      runtime: node
      notify_on_error: false
    - id: notes
      run: printf '%s\n' "$NOTES"
      output_type: notification_v1
      notify_on_error: false
      environment:
        - name: NOTES
          value: ${env.NOTES_TEXT}
)";

// Actions come from kDagConfig by id, and a test picks whether a run is logged by passing Logger()
// or null.
class DagBuilderTest : public testing::RepoFixture {
 protected:
  void SetUp() override {
    // The packages file has to exist even for an action without a runtime, since building the run
    // context reads it.
    WriteText(repo_ / "ignored.txt", "nothing\n");
    SetUpRepo(kDagConfig);
    builder_.emplace(*app_);
    // A fixed time makes log names predictable: 1704186303 seconds is 2024-01-02 09:05:03 UTC, and
    // 42,000 microseconds are 42 milliseconds, giving "2024-01-02-09-05-03.42.yaml" with no zero
    // padding.
    builder_->SetClockForTesting([] {
      return std::chrono::system_clock::time_point(
          std::chrono::microseconds(1704186303LL * 1000000 + 42'000));
    });
  }

  // Creates a fresh run context on each call, so two calls with one name share tasks through their
  // trigger key and not through a common object.
  std::shared_ptr<base::TaskContextBase> Build(
      const std::string& name, std::shared_ptr<ActionLogger> logger) {
    return builder_->BuildDag(MakeRun(name), manager_, std::move(logger), {},
                              std::nullopt);
  }

  // Wait() returns once the graph has finished, and the log task's value is read after that. A
  // failed action does not throw here; its failure is in the record.
  ActionRunValue Execute(const std::shared_ptr<base::TaskContextBase>& log) {
    base::TaskExecutor executor(4, nullptr);
    executor.Execute(manager_);
    executor.Wait();
    return base::WaitForOutput<ActionRunValue>(log);
  }

  // Without a notification manager the logger still writes log files; only the notification test
  // passes one.
  std::shared_ptr<ActionLogger> Logger(
      std::shared_ptr<NotificationManager> notifications = nullptr) {
    return std::make_shared<ActionLogger>(
        ActionLogger{*app_, std::move(notifications)});
  }

  // Optional because the builder needs the app context, which is there only after SetUpRepo().
  std::optional<DagBuilder> builder_;
  base::NullStatusReporter reporter_;
  // Declared last and so destroyed first: its tasks point to the builder and it holds a pointer to
  // the reporter.
  base::TaskManager manager_{&reporter_};
};

TEST_F(DagBuilderTest, ActionWithoutRuntimeRunsAndIsLogged) {
  const auto log = Build("plain", Logger());
  // The command and the log: the packages file needs a runtime.
  EXPECT_EQ(manager_.size(), 2u);
  const auto [record, path] = Execute(log);
  EXPECT_EQ(record.result().exit_code(), 4);
  EXPECT_EQ(record.result().out(), "plain-out\n");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path,
            app_->paths->actions_dir / "plain" / "2024-01-02-09-05-03.42.yaml");
  proto::v1::ActionLog read;
  base::MergeFromYamlString(read, "log", ReadText(*path), {});
  EXPECT_EQ(read.result().out(), "plain-out\n");
  // The action exits with 4 and has `notify_on_error` set, so the stored log carries a failure
  // notification named after the trigger key: "plain" becomes "plain-failure".
  EXPECT_EQ(read.action_output().notifications(0).id(), "plain-failure");
}

TEST_F(DagBuilderTest, WithoutLoggerNothingIsWritten) {
  const auto [record, path] = Execute(Build("plain", nullptr));
  EXPECT_EQ(record.result().exit_code(), 4);
  EXPECT_FALSE(path.has_value());
  // Not even the action's log directory is created without a logger.
  EXPECT_FALSE(fs::exists(app_->paths->actions_dir / "plain"));
}

TEST_F(DagBuilderTest, SystemRuntimeWithoutPackagesFile) {
  const auto log = Build("py", Logger());
  // The runtime's preparation, the command and the log.
  EXPECT_EQ(manager_.size(), 3u);
  const auto [record, path] = Execute(log);
  // A second context for the same action gives the same directory, because the name depends on the
  // packages file and not on the run.
  const std::string install_dir = MakeRun("py").install_dir().string();
  EXPECT_EQ(record.result().out(), install_dir + "\n");
  // Nothing installed it: the directory is not there.
  EXPECT_EQ(record.result().exit_code(), 1);
}

TEST_F(DagBuilderTest, OneTriggerKeyOneCommandAndLog) {
  const auto first = Build("plain", nullptr);
  const auto second = Build("plain", Logger());
  // The same task object comes back, so the logger passed by the second build is never used and no
  // path results below.
  EXPECT_EQ(first, second);
  EXPECT_EQ(manager_.size(), 2u);
  // The first build's context and logger decide.
  const auto [record, path] = Execute(second);
  EXPECT_EQ(record.result().exit_code(), 4);
  EXPECT_FALSE(path.has_value());
}

TEST_F(DagBuilderTest, FailedPreparationIsRecorded) {
  // The node download points at a port where nothing listens, so preparation fails before the
  // command starts. The empty output shows that `echo never` did not run.
  const auto [record, path] = Execute(Build("fetching", Logger()));
  EXPECT_EQ(record.result().exit_code(), 1);
  EXPECT_EQ(record.result().out(), "");
  ASSERT_TRUE(record.result().has_error_path());
  const fs::path report = record.result().error_path();
  EXPECT_TRUE(fs::exists(report));
  EXPECT_THAT(ReadText(report),
              HasSubstr("Exception occurred while executing fetching"));
  // The stored `error_path` opens directly, while the message names the same report relative to
  // the repository.
  EXPECT_EQ(record.result().err(),
            "Exception occurred while executing 'fetching'. See " +
                report.lexically_relative(repo_).string() + " for details.");
  EXPECT_THAT(record.result().err(), HasSubstr(".torvy/out/"));
  EXPECT_TRUE(path.has_value());
}

TEST_F(DagBuilderTest, NotificationOutput) {
  auto notifications =
      std::make_shared<NotificationManager>(app_->paths->notifications_dir);
  // The action prints this variable as its output, so the test controls the document to be parsed
  // without changing the configuration.
  env_.Set("NOTES_TEXT",
           "notifications:\n  - id: fresh\n    title: From the action\n");
  auto [record, path] = Execute(Build("notes", Logger(notifications)));
  EXPECT_EQ(record.result().exit_code(), 0);
  const std::vector<cli::proto::v1::Notification> written =
      notifications->ReadFile();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].title(), "From the action");
  // The document gives no timestamp; the one written is the fixed clock's whole seconds.
  EXPECT_EQ(written[0].timestamp(), 1704186303u);

  // Output that is no ActionOutput document fails the run.
  env_.Set("NOTES_TEXT", "no_such_key: 1");
  // A new manager is needed: the first still holds the finished tasks under this trigger key and
  // would hand back the old result.
  base::TaskManager again(&reporter_);
  auto log = builder_->BuildDag(MakeRun("notes"), again, Logger(notifications),
                                {}, std::nullopt);
  base::TaskExecutor executor(2, nullptr);
  executor.Execute(again);
  executor.Wait();
  auto [failed, failed_path] = base::WaitForOutput<ActionRunValue>(log);
  EXPECT_EQ(failed.result().exit_code(), 1);
  EXPECT_THAT(failed.result().err(), HasSubstr("no_such_key"));
  ASSERT_TRUE(failed.result().has_error_path());
  EXPECT_TRUE(fs::exists(failed.result().error_path()));
  // The rejected text is kept as output, with the newline that `printf` adds, so the log shows
  // what failed to parse.
  EXPECT_EQ(failed.result().out(), "no_such_key: 1\n");
  EXPECT_FALSE(failed.has_action_output());
}

}  // namespace
}  // namespace torvy::cli::actions
