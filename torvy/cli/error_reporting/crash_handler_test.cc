#include "torvy/cli/error_reporting/crash_handler.h"

#include <absl/base/attributes.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "torvy/base/files/auto_delete_dir.h"

namespace torvy::cli::error_reporting {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `crash` in a child with the handler installed; returns how it ended.
int CrashChild(const std::filesystem::path& directory,
               const std::function<void()>& crash) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (!InstallCrashHandler(directory, "cli@9.8.7", "staging")) ::_exit(90);
    crash();
    ::_exit(91);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

ABSL_ATTRIBUTE_NOINLINE void WriteThroughNull() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

TEST(CrashHandlerTest, ACrashLeavesAPrivateReportAndEndsByItsSignal) {
  struct {
    std::string name;
    int signal_number;
    std::function<void()> crash;
    bool has_fault_address;
  } cases[] = {
      {"null write", SIGSEGV, WriteThroughNull, true},
      {"abort", SIGABRT, [] { std::abort(); }, false},
      {"bus error sent", SIGBUS, [] { ::raise(SIGBUS); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::AutoDeleteDir dir = base::AutoDeleteDir::Create("crash");
    const int status = CrashChild(dir.path(), c.crash);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal_number);

    const std::vector<std::filesystem::path> reports =
        FindCrashReports(dir.path());
    ASSERT_THAT(reports, SizeIs(1));
    struct stat info {};
    ASSERT_EQ(::stat(reports[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::optional<CrashReport> report = ParseCrashReport(ReadFile(reports[0]));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->signal_number, c.signal_number);
    EXPECT_EQ(report->release, "cli@9.8.7");
    EXPECT_EQ(report->environment, "staging");
    EXPECT_GT(report->pid, 0);
    EXPECT_GT(report->timestamp, 0);
    // The faulting instruction and at least one caller.
    EXPECT_GE(report->frames.size(), 2u);
    if (c.has_fault_address) {
      EXPECT_EQ(report->fault_address, 0u);
    }
    // Nothing half-written is left beside it.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      (void)entry;
      ++entries;
    }
    EXPECT_EQ(entries, 1u);
  }
}

TEST(CrashHandlerTest, OnlyFinishedRegularFilesAreWaitingReports) {
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("crash");
  base::AutoDeleteDir elsewhere = base::AutoDeleteDir::Create("elsewhere");
  std::ofstream(elsewhere.path() / "secret") << "not a report\n";
  std::ofstream(dir.path() / "1-2-3.crash") << "report\n";
  std::ofstream(dir.path() / "4-5-6.crash.tmp") << "half\n";
  std::filesystem::create_symlink(elsewhere.path() / "secret",
                                  dir.path() / "7-8-9.crash");
  std::filesystem::create_directory(dir.path() / "0-0-0.crash");
  EXPECT_THAT(FindCrashReports(dir.path()),
              ElementsAre(dir.path() / "1-2-3.crash"));
}

TEST(CrashHandlerTest, ParsesOnlyFinishedReports) {
  const std::string good =
      "torvy crash report 1\nsignal: 11\nfault_address: 0x10\npid: 5\n"
      "thread_id: 6\ntimestamp: 7\nrelease: cli@1.0.0\nenvironment: dev\n"
      "frame: 0xabc\nframe: 0xdef\n";
  std::optional<CrashReport> report = ParseCrashReport(good);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->fault_address, 0x10u);
  EXPECT_EQ(report->thread_id, 6);
  EXPECT_THAT(report->frames, ElementsAre(0xabcu, 0xdefu));

  for (const std::string& bad : {
           std::string(""),
           std::string("something else\nsignal: 11\n"),
           good.substr(0, good.size() - 1),  // cut inside the last line
           std::string("torvy crash report 1\nrelease: cli@1.0.0\n"),
           std::string("torvy crash report 1\nsignal: eleven\n"),
           std::string("torvy crash report 1\nsignal: 11\nframe: abc\n"),
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseCrashReport(bad));
  }
}

TEST(CrashHandlerTest, AReportBecomesAFatalEventOutermostFrameFirst) {
  CrashReport report{.signal_number = SIGSEGV,
                     .fault_address = 0x28,
                     .pid = 41,
                     .thread_id = 42,
                     .timestamp = 1700000000,
                     .release = "cli@1.0.0",
                     .environment = "prod",
                     .frames = {0x1000, 0x2000}};
  const nlohmann::json event = CrashReportToEvent(report);
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "cli@1.0.0");
  EXPECT_EQ(event["environment"], "prod");
  EXPECT_EQ(event["timestamp"], 1700000000);
  EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
  const nlohmann::json& entry = event["exception"]["values"][0];
  EXPECT_EQ(entry["type"], "SIGSEGV");
  EXPECT_EQ(entry["value"], "Fatal Error: SIGSEGV at address 0x28");
  EXPECT_EQ(entry["mechanism"]["handled"], false);
  EXPECT_EQ(entry["mechanism"]["meta"]["signal"]["number"], SIGSEGV);
  EXPECT_EQ(entry["thread_id"], "42");
  EXPECT_EQ(entry["stacktrace"]["frames"],
            nlohmann::json::parse(R"([{"instruction_addr":"0x2000"},
                                      {"instruction_addr":"0x1000"}])"));
}

}  // namespace
}  // namespace torvy::cli::error_reporting
