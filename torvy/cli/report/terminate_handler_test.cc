/*
 * Runs the terminate handler in forked children, because it ends the process, and judges it by the
 * wait status and the log file left behind. RunInChild sets up the logger and handler in the
 * child, runs the body and hands both results to the parent. The throwing helpers are kept out of
 * line so that their names can be found in the logged stacks.
 */
#include "torvy/cli/report/terminate_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"

namespace torvy::cli {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;

[[gnu::noinline]] void ThrowBadInput() {
  throw base::UserException("bad input");
}

// An int is not a std::exception, so the handler has nothing to describe.
[[gnu::noinline]] void ThrowInteger() { throw 42; }

// An exception that leaves a noexcept function calls std::terminate with it
// still active.
[[gnu::noinline]] void CallWithoutExceptions(void (*thrower)()) noexcept {
  thrower();
}

// The status is the raw value from waitpid, to be read with the W macros.
struct ChildOutcome {
  int status;
  std::string log;
};

class TerminateHandlerTest : public ::testing::Test {
 protected:
  // Runs `body` in a forked child whose default logger writes into a file
  // through a buffer that only a flush empties.
  ChildOutcome RunInChild(const std::function<void()>& body) {
    std::filesystem::path log_path = dir_.path() / "child.log";
    pid_t pid = fork();
    if (pid == 0) {
      // The children abort on purpose, so core dumps are turned off.
      rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      auto logger = spdlog::basic_logger_mt("child", log_path.string());
      // Level, function name, then message, which gives the "[critical] [TerminateHandler]" prefix
      // expected below.
      logger->set_pattern("[%l] [%!] %v");
      spdlog::set_default_logger(logger);
      InstallTerminateHandler();
      body();
      // A body that returns ends the child here with status 0, which Aborted rejects. Without it
      // the child would carry on running the parent's tests.
      _exit(0);
    }
    EXPECT_GT(pid, 0);
    int status = 0;
    // The log is complete only once the child has ended, so waiting comes before reading.
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    std::ifstream in(log_path);
    std::stringstream log;
    log << in.rdbuf();
    return {status, log.str()};
  }

  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("terminate-test-");
};

bool Aborted(int status) {
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
}

TEST_F(TerminateHandlerTest, LogsTheReportAndBothStacksThenAborts) {
  ChildOutcome outcome =
      RunInChild([] { CallWithoutExceptions(ThrowBadInput); });
  EXPECT_TRUE(Aborted(outcome.status)) << outcome.status;

  std::string report =
      ReportTerminateError(base::UserException("bad input"), {});
  // Checks the expected report itself first, so that the comparison below cannot pass on an empty
  // text.
  EXPECT_THAT(report, HasSubstr("  - bad input"));
  EXPECT_THAT(outcome.log,
              StartsWith("[critical] [TerminateHandler] std::terminate called "
                         "with active exception:\n" +
                         report + "\nexception_backtrace:\n  - "));
  // The throw's stack starts at the throwing function.
  EXPECT_THAT(outcome.log,
              ContainsRegex("exception_backtrace:\n  - [^\n]*ThrowBadInput"));
  // The current stack reaches the code that ended up in terminate.
  EXPECT_THAT(outcome.log, ContainsRegex("current_backtrace:\n(  - [^\n]+\n)*"
                                         "  - [^\n]*CallWithoutExceptions"));
}

TEST_F(TerminateHandlerTest, AbortsSilentlyWithoutAStandardException) {
  struct Case {
    const char* name;
    std::function<void()> body;
  };
  for (const Case& c : {
           Case{"no active exception", [] { std::terminate(); }},
           Case{"exception of another type",
                [] { CallWithoutExceptions(ThrowInteger); }},
       }) {
    SCOPED_TRACE(c.name);
    ChildOutcome outcome = RunInChild(c.body);
    EXPECT_TRUE(Aborted(outcome.status)) << outcome.status;
    // Silence covers both cases: the abort happens, but no record is written.
    EXPECT_EQ(outcome.log, "");
  }
}

}  // namespace
}  // namespace torvy::cli
