/*
 * Checks which preparation tasks a linter's Collect registers with the execution's task manager,
 * and how those tasks behave once run. Each fixture test loads one shared configuration through
 * StartWith and collects tasks for some of its linters. Where outcomes matter, Run then drains the
 * manager, and the test reads task errors and the file that the prep script appends to. Collecting
 * has to come before Run, because Run executes what the manager holds at that moment. The local
 * HTTP server stands behind the one download, so a test decides whether the installation succeeds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "torvy/base/net/curl_downloader.h"
#include "torvy/base/net/test_http_server.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/linter_health.h"
#include "torvy/cli/lint/context/linter_run_testing.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using base::TaskContextBase;
using net::testing::TestHttpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Tasks = std::vector<std::shared_ptr<TaskContextBase>>;

// The task's own error wins, and a task without one reports its predecessor's, so a skipped step
// yields the text of the failure that stopped it. An empty string means neither was set.
std::string FailureOf(const std::shared_ptr<TaskContextBase>& task) {
  std::exception_ptr error = task->error();
  if (error == nullptr) error = task->predecessor_error();
  if (error == nullptr) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The job texts of `tasks` without the manager's number.
std::vector<std::string> Jobs(const Tasks& tasks,
                              const base::TaskManager& manager) {
  std::vector<std::string> jobs;
  for (const auto& task : tasks) {
    std::string job = task->options().key.job;
    // Cuts the manager's suffix off the end by length, which leaves text that a test can compare
    // literally.
    job.resize(job.size() - manager.suffix().size());
    jobs.push_back(task->options().key.group + "/" + job + " (" +
                   task->options().name + ")");
  }
  return jobs;
}

class CollectTest : public testing::LinterRunTest {
 protected:
  CollectTest() {
    // Shortens the waits between download attempts, so a test with a failing server does not spend
    // real time on them.
    net::internal::SetRetryWaitUnitForTesting(std::chrono::milliseconds(1));
    // Records where each workspace step ran.
    Script("prep", "pwd >> '" + (scratch_.path() / "prepared").string() + "'");
  }

  // The linter ws has a download and two commands with the same prepare_run, nothing has neither,
  // onlyprep has just the step, and cc and cc2 both query compile commands. Text in
  // `extra_linters` lands inside the definitions list, so it needs that list's indentation and a
  // final newline.
  void StartWith(const std::string& extra_linters = "") {
    Start(
        "version: 0.1\n"
        "lint:\n"
        "  downloads:\n"
        "    - name: ws-dl\n      executable: true\n"
        "      downloads: [{url: '" +
        server_.Url("/ws-${version}") +
        "'}]\n"
        "  definitions:\n"
        "    - name: ws\n      files: [python]\n      download: ws-dl\n"
        "      commands:\n"
        // A linter with a download sees only its own PATH.
        "        - {name: lint, output: pass_fail, run: x, success_codes: "
        "[0, 1], prepare_run: '" +
        (bin_ / "prep").string() +
        "'}\n"
        "        - {name: other, output: pass_fail, run: y, success_codes: "
        "[0, 1], prepare_run: '" +
        (bin_ / "prep").string() +
        "'}\n"
        "    - name: nothing\n      files: [python]\n"
        "      commands:\n"
        "        - {name: lint, output: pass_fail, run: x, success_codes: "
        "[0, 1]}\n"
        "    - name: onlyprep\n      files: [python]\n"
        "      commands:\n"
        "        - {name: lint, output: pass_fail, run: x, success_codes: "
        "[0, 1], prepare_run: prep}\n"
        "    - name: cc\n      files: [python]\n"
        "      query_compile_commands: true\n"
        "      commands:\n"
        "        - {name: lint, output: pass_fail, run: x, success_codes: "
        "[0, 1]}\n"
        "    - name: cc2\n      files: [python]\n"
        "      query_compile_commands: true\n"
        "      commands:\n"
        "        - {name: lint, output: pass_fail, run: x, success_codes: "
        "[0, 1]}\n" +
        extra_linters + "  enabled: [ws@1.0.0, nothing, onlyprep, cc, cc2]\n");
  }

  // Returns only after Wait, so task states and the prepared file can be read right afterwards.
  void Run() {
    base::TaskExecutor executor(2, nullptr);
    executor.Execute(execution_->task_manager_);
    executor.Wait();
  }

  // One line per run of the prep script, since the script appends. If no step ran, the file does
  // not exist, the stream fails to open and the result is empty.
  std::vector<std::string> Prepared() {
    std::ifstream in(scratch_.path() / "prepared");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TestHttpServer server_;
};

TEST_F(CollectTest, WorkspaceStepRunsAfterTheInstallation) {
  StartWith();
  server_.Serve("/ws-1.0.0", {.body = "#!/bin/sh\n"});
  base::TaskManager& manager = execution_->task_manager_;
  const Tasks tasks = Find("ws", "lint").Collect(execution_, std::nullopt);
  EXPECT_THAT(Jobs(tasks, manager),
              ElementsAre("ws/torvy::download (Downloading hermetic ws-dl "
                          "v1.0.0)",
                          "ws/Prepare workspace . (Preparing workspace)"));
  // Another command of the linter shares the step; another path has its
  // own.
  EXPECT_EQ(Find("ws", "other").Collect(execution_, std::nullopt), tasks);
  // The step for src runs inside that directory, so it has to exist before Run.
  fs::create_directories(repo_ / "src");
  const Tasks src =
      Find("ws", "lint").Collect(execution_, base::RelativePath("src"));
  // Compares pointers: the download is one task for both paths, and only the workspace step
  // depends on the path.
  EXPECT_EQ(src[0], tasks[0]);
  EXPECT_THAT(Jobs({src[1]}, manager),
              ElementsAre("ws/Prepare workspace src (Preparing workspace)"));
  Run();
  EXPECT_EQ(FailureOf(tasks[1]), "");
  EXPECT_EQ(FailureOf(src[1]), "");
  // The two steps do not depend on each other and may finish in either order. Exactly two lines
  // also show that collecting for the command `other` added no third run.
  EXPECT_THAT(Prepared(), ::testing::UnorderedElementsAre(
                              repo_.string(), (repo_ / "src").string()));
}

TEST_F(CollectTest, AFailedInstallationSkipsTheWorkspaceStep) {
  StartWith();
  server_.Serve("/ws-1.0.0", {.status = 500});
  const Tasks tasks = Find("ws").Collect(execution_, std::nullopt);
  Run();
  EXPECT_THAT(FailureOf(tasks[0]), HasSubstr("HTTP 500"));
  // The workspace step never starts: it carries no error of its own, FailureOf falls back to the
  // download's, and the script leaves no line.
  EXPECT_TRUE(tasks[1]->skipped());
  EXPECT_EQ(FailureOf(tasks[1]), FailureOf(tasks[0]));
  EXPECT_TRUE(Prepared().empty());
}

TEST_F(CollectTest, LintersWithoutStepsAndWithTheStepAlone) {
  StartWith();
  // With neither a download nor a prepare_run there is nothing to wait for, so the list is empty
  // rather than holding a placeholder task.
  EXPECT_TRUE(Find("nothing").Collect(execution_, std::nullopt).empty());
  const Tasks only = Find("onlyprep").Collect(execution_, std::nullopt);
  ASSERT_EQ(only.size(), 1u);
  Run();
  EXPECT_EQ(FailureOf(only[0]), "");
  EXPECT_THAT(Prepared(), ElementsAre(repo_.string()));
}

TEST_F(CollectTest, CompileCommandStepsAreSharedByTheExecution) {
  StartWith();
  base::TaskManager& manager = execution_->task_manager_;
  const Tasks cc = Find("cc").Collect(execution_, std::nullopt);
  const Tasks cc2 = Find("cc2").Collect(execution_, std::nullopt);
  EXPECT_THAT(Jobs(cc, manager),
              ElementsAre("compile commands/torvy::compile_commands1 "
                          "(Querying compile commands)",
                          "compile commands/torvy::compilation_prereqs1 "
                          "(Building compilation prerequisites)"));
  // Equal vectors of shared pointers mean the very same tasks, not merely tasks with equal names.
  EXPECT_EQ(cc, cc2);
  // Unlike workspace steps, these do not depend on the path: collecting again for src must leave
  // the manager's task count unchanged.
  const size_t before = manager.size();
  Find("cc").Collect(execution_, base::RelativePath("src"));
  EXPECT_EQ(manager.size(), before);
  // Nothing to query: the database is not asked, and the prerequisites
  // step runs after the query all the same.
  Run();
  EXPECT_EQ(FailureOf(cc[0]), "");
  EXPECT_TRUE(cc[1]->done());
  EXPECT_FALSE(cc[1]->skipped());
  EXPECT_EQ(cc[1]->predecessor_error(), nullptr);
}

TEST_F(CollectTest, PreparationTimeLimitIsTheSessionsElseTenMinutes) {
  StartWith();
  EXPECT_EQ(PreparationTimeoutMs(nullptr), 600000);
  EXPECT_EQ(PreparationTimeoutMs(session_.get()), 600000);
  // A limit of 1234 is taken as it is, while 0 counts as no limit given and yields the default, 10
  // * 60 * 1000 = 600000 ms.
  for (const auto& [limit, expected] :
       std::vector<std::pair<int64_t, int64_t>>{{1234, 1234}, {0, 600000}}) {
    SessionOptions options;
    options.skip_upstream = true;
    options.action_timeout = limit;
    SessionContext limited(*app_, options);
    EXPECT_EQ(PreparationTimeoutMs(&limited), expected) << limit;
  }
}

}  // namespace
}  // namespace torvy::cli::lint
