/*
 * Runs health checks against a real shell script placed in a tool's install directory, so that
 * process start, output capture, timeouts and cancellation are exercised without a download. The
 * fixture builds the tool and writes the script, and a small helper builds the checks. A table
 * covers the verdicts and their exact messages; separate tests cover what depends on timing, on
 * the configured version or on the platform.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/tools/tool.h"
#include "torvy/cli/tools/tools_test_util.h"

namespace torvy::cli::tools {
namespace {

namespace fs = std::filesystem;

// "prog out V" prints "prog version V" on standard output, "prog err V" on
// standard error, "prog exit N" prints 1.2.3 and exits with N, "prog hang"
// never ends.
constexpr char kProgram[] = R"(#!/bin/sh
case "$1" in
  out) echo "prog version $2";;
  err) echo "prog version $2" >&2;;
  exit) echo "prog version 1.2.3"; exit "$2";;
  hang) while :; do :; done;;
esac
)";

class HealthCheckTest : public ::testing::Test {
 protected:
  // Each test gets a fresh directory that holds both the tools and the cache.
  HealthCheckTest() : dir_(base::AutoDeleteDir::Create("health_check_test")) {
    download_.name = "prog";
    base::DownloadEntry entry;
    entry.url = "http://127.0.0.1:9/prog-${version}";
    download_.downloads.push_back(entry);
  }

  // A tool whose install directory holds the program, with `checks`.
  std::unique_ptr<DownloadTool> Make(std::vector<ToolHealthCheck> checks,
                                     std::string version = "1.2.3") {
    ToolSettings settings;
    settings.name = "prog";
    settings.version = std::move(version);
    settings.enabled = true;
    settings.source = std::string("prog");
    settings.health_checks = std::move(checks);
    auto tool = std::make_unique<DownloadTool>(
        std::move(settings), dir_.path() / "tools", dir_.path() / "cache",
        nullptr, &download_);
    // The install directory is asked of the tool, so the script lies where the tool itself looks,
    // both for a bare "prog" and for "${tool}/prog".
    const fs::path program = tool->GetInstallDir() / "prog";
    testing::WriteFile(program, kProgram);
    // The execute permission is needed: a path that fails the X_OK test is reported as a missing
    // binary.
    fs::permissions(program, fs::perms(0755));
    return tool;
  }

  base::AutoDeleteDir dir_;
  base::Download download_;
};

// The defaults describe the common check: the version is read from standard output and the exit
// code must be 0.
ToolHealthCheck Check(std::string command, std::string regex,
                      bool check_stderr = false, int32_t exit_code = 0) {
  ToolHealthCheck check;
  check.command = std::move(command);
  check.parse_regex = std::move(regex);
  check.check_stderr = check_stderr;
  check.exit_code = exit_code;
  return check;
}

TEST_F(HealthCheckTest, OutcomesOfRealCommands) {
  using S = HealthCheckStatus;
  // Starts with a period because HealthCheck appends this sentence directly to the exception's
  // text.
  const std::string repair = ". Tooling install repair required";
  struct Case {
    std::string name;
    std::vector<ToolHealthCheck> checks;
    S status;
    std::string message;
  } cases[] = {
      {"semver",
       {Check("prog out 1.2.3", "version ${semver}")},
       S::kHealthy,
       ""},
      {"regex group",
       {Check("prog out 1.2.3", "version ([0-9.]+)")},
       S::kHealthy,
       ""},
      {"absolute path",
       {Check("${tool}/prog out 1.2.3", "version (.*)")},
       S::kHealthy,
       ""},
      {"semver differs",
       {Check("prog out 1.2.4", "version ${semver}")},
       S::kRepairRequired,
       "Version mismatch. Expected '1.2.3' but got '1.2.4'" + repair},
      {"regex without a group",
       {Check("prog out 1.2.3", "version [0-9.]+")},
       S::kRepairRequired,
       "Regex 'version [0-9.]+' failed to match input 'prog version "
       "1.2.3\n'" +
           repair},
      {"unexpected exit code",
       {Check("prog exit 3", "version (.*)")},
       S::kRepairRequired,
       "version command did not return 0 exit code. tooling install repair "
       "required"},
      {"expected exit code 1",
       {Check("prog exit 1", "version (.*)", false, 1)},
       S::kHealthy,
       ""},
      {"version on stdout, stderr checked",
       {Check("prog out 1.2.3", "version (.*)", true)},
       S::kRepairRequired,
       "Regex 'version (.*)' failed to match input ''" + repair},
      {"version on stderr",
       {Check("prog err 1.2.3", "version (.*)", true)},
       S::kHealthy,
       ""},
      {"missing binary on the PATH",
       {Check("absent --version", "(.*)")},
       S::kRepairRequired,
       "Binary not found. Tooling install repair required"},
      {"missing binary in the directory",
       {Check("${tool}/absent --version", "(.*)")},
       S::kRepairRequired,
       "Binary not found. Tooling install repair required"},
      {"unknown key",
       {Check("prog out ${nope}", "(.*)")},
       S::kFailed,
       "Health check failed. Token 'nope' could not be resolved for input"},
      {"unknown keys",
       {Check("prog ${a}${b}${a}", "(.*)")},
       S::kFailed,
       "Health check failed. Tokens 'a,b' could not be resolved for input"},
      {"empty command",
       {Check("", "(.*)")},
       S::kFailed,
       "Unexpected exception thrown while running HealthCheck Args template "
       "is empty"},
      {"second check fails",
       {Check("prog out 1.2.3", "version ${semver}"),
        Check("prog exit 2", "(.*)")},
       S::kRepairRequired,
       "version command did not return 0 exit code. tooling install repair "
       "required"},
  };
  // Each case builds its own tool, configured as version 1.2.3, and writes the script anew, so no
  // case depends on the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HealthCheckResult result = Make(c.checks)->HealthCheck();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.message, c.message);
  }
}

// The parsed version is compared as text, without normalizing: "v1.2.3" in the settings and
// "1.2.3" in the output count as different.
TEST_F(HealthCheckTest, SemverComparisonIsExact) {
  const HealthCheckResult result =
      Make({Check("prog out 1.2.3", "version ${semver}")}, "v1.2.3")
          ->HealthCheck();
  EXPECT_EQ(result.status, HealthCheckStatus::kRepairRequired);
  EXPECT_EQ(result.message,
            "Version mismatch. Expected 'v1.2.3' but got '1.2.3'. Tooling "
            "install repair required");
}

// Regression: a program still open for writing elsewhere (a child forked by
// another thread while it was downloaded) cannot start for a moment; that
// failed fresh installs under load.
TEST_F(HealthCheckTest, ProgramBusyForAMomentIsStartedWhenFree) {
  auto tool = Make({Check("prog out 1.2.3", "version ${semver}")});
  // An open descriptor for writing makes the start fail with ETXTBSY for as long as it is held.
  const int fd = ::open((tool->GetInstallDir() / "prog").c_str(), O_WRONLY);
  // Stands before the thread is created: a failed ASSERT returns from the test, and a thread still
  // joinable at that point would terminate the process.
  ASSERT_GE(fd, 0);
  std::thread release([fd] {
    // The retries wait 10, 20 and 30 ms, so the fourth attempt comes about 60 ms in, after the
    // file is released. The full 450 ms of waiting leaves room for a slow machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(fd);
  });
  const HealthCheckResult result = tool->HealthCheck();
  release.join();
  EXPECT_EQ(result.status, HealthCheckStatus::kHealthy) << result.message;
}

// The script loops without end, so only the time limit can stop it. The verdict is kFailed, not a
// repair, because a timeout reaches the general handler.
TEST_F(HealthCheckTest, ACheckThatNeverEndsFails) {
  const HealthCheckResult result =
      Make({Check("prog hang", "(.*)")})->HealthCheck(/*timeout_ms=*/300);
  EXPECT_EQ(result.status, HealthCheckStatus::kFailed);
  EXPECT_EQ(result.message,
            "Unexpected exception thrown while running HealthCheck 'prog "
            "hang' did not finish within 300 ms");
}

TEST_F(HealthCheckTest, CancellationStopsTheCheckWithoutAVerdict) {
  // The first check passes and the second hangs, which shows that a check already passed does not
  // turn the cancellation into a result.
  auto tool = Make({Check("prog out 1.2.3", "version ${semver}"),
                    Check("prog hang", "(.*)")});
  auto cancellation = std::make_shared<base::ProcessCancellationHandler>();
  std::thread canceller([&] {
    // Leaves the first check time to finish, so that the cancellation normally arrives while the
    // second is running. Should it arrive earlier, the expected exception is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancellation->Cancel();
  });
  // No time limit: only the cancellation can end the second check.
  EXPECT_THROW(tool->HealthCheck(/*timeout_ms=*/0, cancellation),
               HealthCheckCancelled);
  // The thread uses the local handler by reference and must end before the test returns.
  // EXPECT_THROW does not leave the test on failure, so the join is reached.
  canceller.join();
}

TEST_F(HealthCheckTest, ChecksOfOtherPlatformsDoNotApply) {
  // The script would exit with 3 where 0 is expected. If the check were run, the result would be a
  // required repair, so kNotSupported shows that it was left out.
  ToolHealthCheck mac = Check("prog exit 3", "(.*)");
  mac.platforms = {base::OperatingSystem::kMacos};
  // A tool without checks and a tool whose only check is for another platform must give the same
  // answer.
  for (const auto& checks :
       {std::vector<ToolHealthCheck>{}, std::vector<ToolHealthCheck>{mac}}) {
    const HealthCheckResult result = Make(checks)->HealthCheck();
    EXPECT_EQ(result.status, HealthCheckStatus::kNotSupported);
    EXPECT_EQ(result.message, "Tool does not support health checks");
  }
}

}  // namespace
}  // namespace torvy::cli::tools
