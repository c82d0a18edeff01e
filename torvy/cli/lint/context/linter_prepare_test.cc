/*
 * Drives Linter::PrepareTask end to end: a YAML configuration becomes a lint context, a linter
 * from it adds its tasks to a manager, and an executor may then run them. A local HTTP server
 * stands in for download hosts and a shell script for cargo, so requests and installer runs can be
 * counted. Tests first prepare, then run, then read errors off the finished tasks. State carries
 * over between steps through the task manager, the server's request count and the marker files
 * next to install directories, so tests that loop over cases reset or rebuild these each time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "torvy/base/download/download.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/net/curl_downloader.h"
#include "torvy/base/net/test_http_server.h"
#include "torvy/base/process/process_environment.h"
#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/lint/context/lint_context_testing.h"
#include "torvy/cli/lint/context/linter.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using base::TaskContextBase;
using net::testing::TestHttpServer;
using net::testing::TestResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Tasks = std::vector<std::shared_ptr<TaskContextBase>>;

constexpr int64_t kTimeoutMs = 10000;

// One lint command; `keys` are further definition keys.
std::string PrepareDefinition(const std::string& name, const std::string& keys,
                              const std::string& command_keys = "") {
  // `keys` lands between two block lines, so it needs six spaces of indentation and a closing
  // newline. `command_keys` lands inside the flow mapping right after `run: x`, so it must start
  // with a comma. It reaches the command `lint` but not `other`, which lets a test compare the
  // two. Doubled braces are fmt escapes for literal ones.
  return fmt::format(
      "    - name: {}\n      files: [python]\n{}      commands:\n"
      "        - {{name: lint, output: pass_fail, success_codes: [0, 1], run: "
      "x{}}}\n"
      "        - {{name: other, output: pass_fail, success_codes: [0, 1], run: "
      "y}}\n",
      name, keys, command_keys);
}

// "group/job" of each task, the manager's number taken off the job.
std::vector<std::string> Keys(const Tasks& tasks,
                              const base::TaskManager& manager) {
  // Keeps the order of `tasks`, so a comparison with a literal list also checks the order in which
  // PrepareTask returns them.
  std::vector<std::string> keys;
  for (const auto& task : tasks) {
    std::string job = task->options().key.job;
    // A job that does not end in the suffix is kept whole; cutting it regardless would eat part of
    // its real name.
    if (job.ends_with(manager.suffix())) {
      job.resize(job.size() - manager.suffix().size());
    }
    keys.push_back(task->options().key.group + "/" + job);
  }
  return keys;
}

// The message of what a finished task threw or was skipped for; "" when it
// succeeded.
std::string PrepareFailureOf(const std::shared_ptr<TaskContextBase>& task) {
  // The task's own error wins. A skipped task never ran, so its reason is found in the
  // predecessor's error instead.
  std::exception_ptr error = task->error();
  if (error == nullptr) error = task->predecessor_error();
  if (error == nullptr) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// GoogleTest builds a new fixture for each test, so the server, the manager and the cargo script
// start afresh every time.
class PrepareTaskTest : public testing::LintContextTest {
 protected:
  // fake_bin_ must be set before Configure, which writes it into the rust runtime's PATH. The
  // one-millisecond wait unit keeps the tests that provoke failures quick.
  PrepareTaskTest() {
    net::internal::SetRetryWaitUnitForTesting(std::chrono::milliseconds(1));
    fake_bin_ = scratch_.path() / "fakebin";
    fs::create_directories(fake_bin_);
    WriteFakeCargo(0, true);
    server_.Serve("/helper-1.0.0", {.body = "#!/bin/sh\necho helper\n"});
    Configure(true);
  }

  // `java`: whether the repository defines a Java runtime.
  void Configure(bool java) {
    // The version command merely echoes 1.70.0, so the system runtimes can report a version
    // without a real toolchain behind them.
    const std::string system_runtime =
        "enabled: true, system_version: required, version: SYSTEM, "
        "version_commands: [{run: '/bin/echo 1.70.0', parse_regex: "
        "'${semver}'}]";
    // fake_bin_ comes first in the rust PATH so that `cargo` finds the script before any installed
    // one. win-dl offers a Windows URL alone and therefore cannot be bound on Linux, which gives
    // winonly its stored download error. nodelint is enabled at `node` in place of a version
    // number, and its tests expect it to use the repository's node_modules.
    WriteConfig(
        "downloads:\n"
        "  - name: helper-dl\n    executable: true\n"
        "    downloads: [{url: '" +
        server_.Url("/helper-${version}") +
        "'}]\n"
        "runtimes:\n  definitions:\n"
        "    - {type: rust, " +
        system_runtime + ", linter_environment: [{name: PATH, list: ['" +
        fake_bin_.string() +
        "', '${env.PATH}']}]}\n"
        "    - {type: node, " +
        system_runtime + "}\n" +
        (java ? "    - {type: java, " + system_runtime + "}\n" : "") +
        "tools:\n  definitions:\n"
        "    - {name: helper, known_good_version: 1.0.0, download: helper-dl, "
        "shims: [helper]}\n"
        "  enabled: [helper@1.0.0]\n"
        "lint:\n"
        "  downloads:\n"
        "    - name: dl-dl\n      executable: true\n"
        "      downloads: [{url: '" +
        server_.Url("/dl-${version}") +
        "'}]\n"
        "    - name: win-dl\n"
        "      downloads: [{os: {windows: windows}, url: "
        "'https://example.invalid/w'}]\n"
        "  definitions:\n" +
        PrepareDefinition("plain", "") +
        PrepareDefinition("dl", "      download: dl-dl\n") +
        PrepareDefinition("winonly", "      download: win-dl\n") +
        PrepareDefinition("mac",
                          "      supported_platforms: [macos]\n"
                          "      download: dl-dl\n      runtime: rust\n"
                          "      package: mactool\n      tools: [helper]\n",
                          ", parser: {run: p, runtime: node}") +
        PrepareDefinition("linuxok",
                          "      supported_platforms: [linux, macos]\n"
                          "      tools: [helper]\n") +
        PrepareDefinition("crate",
                          "      runtime: rust\n      package: faketool\n"
                          "      version_command: {run: '${linter}/bin/tool', "
                          "parse_regex: 'tool ${semver}'}\n") +
        PrepareDefinition("bare-runtime", "      runtime: rust\n") +
        PrepareDefinition("nodelint",
                          "      runtime: node\n      package: nl\n") +
        "  enabled: [dl@1.0.0, winonly@1.0.0, mac@1.0.0, linuxok, "
        "crate@1.2.3, bare-runtime, nodelint@node]\n");
    // Replaces the previous context. References from Get and tasks that captured its linters must
    // not be used after a second Configure; the test that reconfigures never runs its manager.
    context_ = Build();
  }

  // A cargo that fails its first `failures` runs, then installs bin/tool
  // into its --root, a tool that works when `healthy`.
  void WriteFakeCargo(int failures, bool healthy) {
    // Removing the count file restarts the numbering, so CargoRuns counts from the latest call of
    // this method.
    const fs::path count = scratch_.path() / "cargo-runs";
    fs::remove(count);
    // The script stores its run number before it decides to fail, so failed runs count too. With
    // failures = 2, runs 1 and 2 exit with 3 and run 3 installs. It takes the install root from
    // its third argument, so a changed argument order in the rust installer would break it. The
    // healthy tool prints `tool 1.2.3`, which fits crate's version pattern; the other exits with 1
    // and fails the health check.
    std::ofstream(fake_bin_ / "cargo")
        << "#!/bin/sh\n"
           "n=$(cat '"
        << count.string()
        << "' 2>/dev/null || echo 0)\n"
           "n=$((n + 1))\necho $n > '"
        << count.string()
        << "'\n"
           "if [ $n -le "
        << failures
        << " ]; then echo 'network down' >&2; "
           "exit 3; fi\n"
           "mkdir -p \"$3/bin\"\n"
           "printf '#!/bin/sh\\n"
        << (healthy ? "echo tool 1.2.3" : "exit 1")
        << "\\n' > \"$3/bin/tool\"\n"
           "chmod +x \"$3/bin/tool\"\n";
    // The temporary stream above is already closed, so the script is complete on disk. A newly
    // created file has no execute bit, and the script could not be started without it.
    fs::permissions(fake_bin_ / "cargo", fs::perms::owner_all);
  }
  int CargoRuns() {
    // If cargo never ran there is no file, the read fails and the result is 0.
    std::ifstream in(scratch_.path() / "cargo-runs");
    int n = 0;
    in >> n;
    return n;
  }

  const Linter& Get(const std::string& name, const std::string& command = "") {
    const Linter* linter = Find(*context_, name, command);
    EXPECT_NE(linter, nullptr) << name;
    return *linter;
  }

  // Only registers tasks with the shared manager_; nothing executes until Run.
  Tasks Prepare(const std::string& name, const std::string& command = "") {
    return Get(name, command).PrepareTask(environment_, manager_, kTimeoutMs);
  }

  // Wait returns before any caller looks at a task, so errors and skipped flags are final by then.
  void Run() {
    base::TaskExecutor executor(2, nullptr);
    executor.Execute(manager_);
    executor.Wait();
  }

  TestHttpServer server_;
  fs::path fake_bin_;
  std::unique_ptr<LintContext> context_;
  base::ProcessEnvironment environment_ = base::ProgramEnvironment();
  // Declared before manager_, which is given its address, so it is built first and destroyed last.
  base::NullStatusReporter reporter_;
  base::TaskManager manager_{&reporter_};
};

TEST_F(PrepareTaskTest, KeysDescriptionsAndOrder) {
  // The expected keys follow the order in which PrepareTask pushes its tasks. nodelint shows no
  // `torvy::validate` entry because that check is not returned; it is reachable just as a
  // predecessor of the node runtime's task.
  struct Case {
    std::string linter;
    std::vector<std::string> keys;
  } cases[] = {
      {"plain", {"java/torvy::environment"}},
      {"dl", {"dl/torvy::download", "java/torvy::environment"}},
      // The tool list is ignored behind a platform check; the parser's
      // runtime is not.
      {"mac",
       {"mac/torvy::platform", "mac/torvy::download", "mac/torvy::package",
        "java/torvy::environment", "node/torvy::environment"}},
      {"linuxok",
       {"java/torvy::environment", "helper/torvy::download",
        "install_shims_for_helper/torvy::environment"}},
      {"crate", {"crate/torvy::package", "java/torvy::environment"}},
      {"nodelint", {"node/torvy::environment", "java/torvy::environment"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linter);
    const Tasks tasks = Prepare(c.linter);
    EXPECT_EQ(Keys(tasks, manager_), c.keys);
    // 2 is the value of kJobTypePrepare, which is private to the implementation; runtime and tool
    // tasks must carry it as well.
    for (const auto& task : tasks) EXPECT_EQ(task->options().type, 2);
  }

  // Returns a copy of the name, so the result outlives the temporary task list.
  auto description = [&](const std::string& linter, size_t index) {
    return Prepare(linter)[index]->options().name;
  };
  EXPECT_EQ(description("mac", 0), "Checking platform compatibility");
  EXPECT_EQ(description("mac", 1), "Downloading hermetic dl-dl v1.0.0");
  EXPECT_EQ(description("mac", 2), "Installing v1.0.0");
  // No download object exists here, just the stored error, so the text falls back to the linter's
  // name and has no version.
  EXPECT_EQ(description("winonly", 0), "Downloading hermetic winonly");
  EXPECT_EQ(Prepare("bare-runtime")[0]->options().name,
            "Installing dependencies");

  // Without a Java runtime a linter with nothing to prepare has no tasks.
  Configure(false);
  EXPECT_TRUE(Prepare("plain").empty());
  EXPECT_EQ(Keys(Prepare("dl"), manager_),
            std::vector<std::string>{"dl/torvy::download"});
}

TEST_F(PrepareTaskTest, TasksAreSharedAcrossCommandsAndLinters) {
  // Only the command with a parser program prepares the parser's runtime.
  const Tasks lint = Prepare("mac", "lint");
  const Tasks other = Prepare("mac", "other");
  // mac's `lint` has five tasks and `other` four. The parser runtime's task is pushed last, so
  // dropping the final element must leave the very same task pointers, not merely equal keys.
  ASSERT_EQ(lint.size(), other.size() + 1);
  EXPECT_EQ(Tasks(lint.begin(), lint.end() - 1), other);
  // The runtime, Java and tool tasks are the runtime's and tool's own.
  const Tasks linuxok = Prepare("linuxok");
  // linuxok has no download or package of its own, so its first task is the Java one, as for
  // plain.
  const Tasks plain = Prepare("plain");
  EXPECT_EQ(linuxok[0], plain[0]);
  const Tasks crate = Prepare("crate");
  const Tasks bare = Prepare("bare-runtime");
  EXPECT_NE(crate[0], bare[0]);  // each linter's packages are its own
  // Preparing again must find the tasks already registered under their keys, so the manager does
  // not grow.
  const size_t before = manager_.size();
  Prepare("linuxok");
  Prepare("crate");
  EXPECT_EQ(manager_.size(), before);
}

TEST_F(PrepareTaskTest, ThePlatformCheckBlocksDownloadAndPackages) {
  const Tasks tasks = Prepare("mac");
  Run();
  const std::string message = "'mac' is not supported on your platform";
  EXPECT_EQ(PrepareFailureOf(tasks[0]), message);
  try {
    std::rethrow_exception(tasks[0]->error());
  } catch (const base::UnsupportedPlatformException& e) {
    EXPECT_EQ(e.name(), "mac");
  }
  // Tasks 1 and 2 are the download and the package install. Both wait on the platform check, so
  // they never start and repeat its message.
  for (size_t i : {1, 2}) {
    EXPECT_TRUE(tasks[i]->skipped());
    EXPECT_EQ(PrepareFailureOf(tasks[i]), message);
  }
  // Zero requests also shows that the helper tool was not fetched, since an unsupported linter
  // skips its tool list.
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(CargoRuns(), 0);
  // Java and the parser's runtime are prepared all the same.
  EXPECT_EQ(PrepareFailureOf(tasks[3]), "");
  EXPECT_FALSE(tasks[3]->skipped());
}

TEST_F(PrepareTaskTest, DownloadsAreAttemptedThreeTimes) {
  const fs::path dir = Get("dl").download()->destination();
  struct Case {
    std::string label;
    std::vector<TestResponse> responses;
    // Creates the directory and an empty marker beforehand; the marker's existence is what counts,
    // not its content.
    bool complete_before;
    size_t requests;
    std::string failure;  // substring; empty for success
  } cases[] = {
      {"two failures, then success",
       {{.status = 500}, {.status = 502}, {.body = "#!/bin/sh\n"}},
       false,
       3,
       ""},
      {"three failures: the third is reported",
       {{.status = 500}, {.status = 502}, {.status = 503}},
       false,
       3,
       "HTTP 503"},
      {"complete marker: nothing fetched", {{.status = 500}}, true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir);
    // The marker lies beside the directory, not in it, so remove_all leaves it behind. A leftover
    // from the first case would make the next one skip its download.
    fs::remove(dir.string() + ".marker");
    if (c.complete_before) {
      fs::create_directories(dir);
      std::ofstream(dir.string() + ".marker").flush();
    }
    // The server counts over the whole test, so a case compares the difference.
    const size_t seen = server_.request_count();
    server_.Script("/dl-1.0.0", c.responses);
    // A new manager per case, so the case gets tasks of its own and not those an earlier case
    // finished under the same keys.
    base::TaskManager manager(&reporter_);
    const Tasks tasks =
        Get("dl").PrepareTask(environment_, manager, kTimeoutMs);
    base::TaskExecutor executor(2, nullptr);
    executor.Execute(manager);
    executor.Wait();
    EXPECT_EQ(server_.request_count() - seen, c.requests);
    if (c.failure.empty()) {
      EXPECT_EQ(PrepareFailureOf(tasks[0]), "");
      EXPECT_TRUE(fs::exists(dir.string() + ".marker"));
    } else {
      // The 500 and 502 are merely logged; the error of the third attempt is the one that leaves
      // the retry loop.
      EXPECT_THAT(PrepareFailureOf(tasks[0]), HasSubstr(c.failure));
      EXPECT_FALSE(fs::exists(dir.string() + ".marker"));
    }
  }

  // A download that could not be bound fails once, without a request.
  const size_t seen = server_.request_count();
  const Tasks winonly = Prepare("winonly");
  Run();
  try {
    // The exception names the download, win-dl, whereas the task's description names the linter,
    // winonly.
    std::rethrow_exception(winonly[0]->error());
  } catch (const base::MissingDownloadException& e) {
    EXPECT_EQ(e.name(), "win-dl");
  }
  EXPECT_EQ(server_.request_count(), seen);
}

TEST_F(PrepareTaskTest, NodeModulesCheckGuardsTheRuntime) {
  const Tasks first = Prepare("nodelint");
  Run();
  const std::string bin = (repo_ / "node_modules/.bin").string();
  // first[0] is the node runtime's task. The failed check is its predecessor, so the message
  // arrives through predecessor_error and the runtime is skipped.
  EXPECT_EQ(PrepareFailureOf(first[0]), bin + " does not exist");
  EXPECT_TRUE(first[0]->skipped());

  // An empty directory is enough, as the check asks only whether the entry exists. Preparing again
  // after a run must yield a task that is checked anew.
  fs::create_directories(repo_ / "node_modules/.bin");
  const Tasks second = Prepare("nodelint");
  Run();
  EXPECT_EQ(PrepareFailureOf(second[0]), "");
  EXPECT_FALSE(second[0]->skipped());
}

TEST_F(PrepareTaskTest, PackagesAreInstalledWithRetriesAndChecked) {
  // `runs` counts cargo starts. An unhealthy install reaches 3 although cargo succeeds each time:
  // the failed health check throws before the marker is written, so the next attempt installs
  // again. In `got 3` the 3 is the script's exit code, not the number of attempts.
  struct Case {
    std::string label;
    int failures;
    bool healthy;
    int runs;
    std::string failure;
  } cases[] = {
      {"installs at once", 0, true, 1, ""},
      {"two failures, then success", 2, true, 3, ""},
      {"three failures", 3, true, 3, "Expected exit code 0 but got 3"},
      {"installed but unhealthy", 0, false, 3,
       "Health check failed for 'crate'."},
  };
  const fs::path dir = Get("crate").install_dir().path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir);
    fs::remove(dir.string() + ".marker");
    WriteFakeCargo(c.failures, c.healthy);
    base::TaskManager manager(&reporter_);
    const Tasks tasks =
        Get("crate").PrepareTask(environment_, manager, kTimeoutMs);
    base::TaskExecutor executor(2, nullptr);
    executor.Execute(manager);
    executor.Wait();
    EXPECT_EQ(CargoRuns(), c.runs);
    if (c.failure.empty()) {
      EXPECT_EQ(PrepareFailureOf(tasks[0]), "");
      EXPECT_TRUE(fs::exists(dir.string() + ".marker"));
      EXPECT_TRUE(fs::exists(dir / "bin/tool"));
    } else {
      EXPECT_THAT(PrepareFailureOf(tasks[0]), HasSubstr(c.failure));
      EXPECT_FALSE(fs::exists(dir.string() + ".marker"));
    }
  }

  // Once installed, later preparations find the marker and run nothing.
  WriteFakeCargo(0, true);
  // The last case left no marker, so this first preparation installs once and writes it. The
  // second finds it, which keeps the count at 1.
  Prepare("crate");
  Run();
  const Tasks again = Prepare("crate");
  Run();
  EXPECT_EQ(CargoRuns(), 1);
  EXPECT_EQ(PrepareFailureOf(again[0]), "");

  // A runtime linter without packages never calls the installer.
  WriteFakeCargo(5, true);
  // A script that fails five times would defeat all three attempts, so success here means that the
  // empty package list returned before cargo was reached.
  const Tasks bare = Prepare("bare-runtime");
  Run();
  EXPECT_EQ(PrepareFailureOf(bare[0]), "");
  EXPECT_EQ(CargoRuns(), 0);
}

}  // namespace
}  // namespace torvy::cli::lint
