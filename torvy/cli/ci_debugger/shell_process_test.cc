#include "torvy/cli/ci_debugger/shell_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>

namespace torvy::cli::ci_debugger {
namespace {

namespace asio = boost::asio;

// Collects what is written to it.
class StringWriter : public base::io::Writer {
 public:
  base::io::Awaitable<absl::StatusOr<size_t>> Write(
      std::span<const char> data) override {
    text.append(data.data(), data.size());
    co_return data.size();
  }
  std::string text;
};

class FailingWriter : public base::io::Writer {
 public:
  base::io::Awaitable<absl::StatusOr<size_t>> Write(
      std::span<const char>) override {
    co_return absl::InternalError("writer broke");
  }
};

// Runs `coroutine` to its end on a loop of its own.
template <typename F>
absl::Status RunOnLoop(F make) {
  asio::io_context io;
  auto result = asio::co_spawn(io, make(io.get_executor()), asio::use_future);
  io.run();
  return result.get();
}

absl::Status RunCommand(ShellCommand& command) {
  return RunOnLoop([&](asio::any_io_executor executor) {
    return ProcessRun(command, executor);
  });
}

void Shell(ShellCommand& command, const std::string& script) {
  command.program = "/bin/sh";
  command.arguments = {"sh", "-c", script};
}

TEST(ShellProcessTest, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    int exit_code;
    bool signalled;
  } cases[] = {
      {"exit 0", 0, false},
      {"exit 3", 3, false},
      {"kill -TERM $$", SIGTERM, true},
      {"kill -KILL $$", SIGKILL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ShellCommand command;
    Shell(command, c.script);
    ASSERT_TRUE(RunCommand(command).ok());
    ASSERT_NE(command.exit_info, nullptr);
    EXPECT_EQ(command.exit_info->exit_code, c.exit_code);
    EXPECT_EQ(WIFSIGNALED(command.exit_info->status), c.signalled);
    EXPECT_GT(command.exit_info->pid, 0);
    EXPECT_EQ(command.child, nullptr);
  }
}

TEST(ShellProcessTest, OutputAndErrorArriveWholeAndApart) {
  ShellCommand command;
  StringWriter out, err;
  command.output = &out;
  command.error = &err;
  // More than a pipe holds, and the child exits at once after writing.
  Shell(command,
        "head -c 300000 /dev/zero | tr '\\0' o; printf e >&2; printf E >&2");
  ASSERT_TRUE(RunCommand(command).ok());
  EXPECT_EQ(out.text, std::string(300000, 'o'));
  EXPECT_EQ(err.text, "eE");
}

TEST(ShellProcessTest, NullWritersDiscardTheirStream) {
  ShellCommand command;
  StringWriter out;
  command.output = &out;
  Shell(command, "echo visible; echo hidden >&2");
  ASSERT_TRUE(RunCommand(command).ok());
  EXPECT_EQ(out.text, "visible\n");
}

TEST(ShellProcessTest, EnvironmentIsTheProgramsOrExactlyTheMap) {
  ::setenv("SHELL_PROCESS_TEST_MARK", "inherited", 1);
  struct Case {
    bool use_environment;
    std::map<std::string, std::string> environment;
    std::string expected;
  } cases[] = {
      {false, {{"IGNORED", "x"}}, "inherited|\n"},
      {true, {}, "|\n"},
      {true, {{"IGNORED", "x"}}, "|x\n"},
  };
  for (const Case& c : cases) {
    ShellCommand command;
    StringWriter out;
    command.output = &out;
    command.use_environment = c.use_environment;
    command.environment = c.environment;
    Shell(command, "echo \"$SHELL_PROCESS_TEST_MARK|$IGNORED\"");
    ASSERT_TRUE(RunCommand(command).ok());
    EXPECT_EQ(out.text, c.expected);
  }
  ::unsetenv("SHELL_PROCESS_TEST_MARK");
}

TEST(ShellProcessTest, ArgumentsAndStartDirectory) {
  ShellCommand command;
  StringWriter out;
  command.output = &out;
  command.program = "/bin/pwd";  // no arguments: the program alone
  command.start_directory = "/tmp";
  ASSERT_TRUE(RunCommand(command).ok());
  EXPECT_EQ(out.text, "/tmp\n");
}

TEST(ShellProcessTest, RefusedStartsAndWaits) {
  {
    ShellCommand command;
    EXPECT_EQ(RunCommand(command), absl::FailedPreconditionError("No command"));
    EXPECT_EQ(command.exit_info, nullptr);
  }
  {
    ShellCommand command;
    const absl::Status status =
        RunOnLoop([&](asio::any_io_executor) { return ProcessWait(command); });
    EXPECT_EQ(status, absl::FailedPreconditionError("Process not started"));
  }
  {
    ShellCommand command;
    command.program = "/nonexistent/program";
    const absl::Status status = RunCommand(command);
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
    EXPECT_EQ(status.message(), "No such file or directory");
    EXPECT_EQ(command.child, nullptr);
    EXPECT_EQ(command.exit_info, nullptr);
  }
  {
    // A second start while the first child runs; the first is unaffected.
    ShellCommand command;
    Shell(command, "exit 4");
    asio::io_context io;
    auto both = asio::co_spawn(
        io,
        [&]() -> base::io::Awaitable<std::pair<absl::Status, absl::Status>> {
          auto executor = co_await asio::this_coro::executor;
          absl::Status first = co_await ProcessStart(command, executor);
          absl::Status second = co_await ProcessStart(command, executor);
          co_await ProcessWait(command);
          co_return std::make_pair(first, second);
        },
        asio::use_future);
    io.run();
    auto [first, second] = both.get();
    EXPECT_TRUE(first.ok());
    EXPECT_EQ(second, absl::FailedPreconditionError("Already started"));
    EXPECT_EQ(command.exit_info->exit_code, 4);
  }
}

TEST(ShellProcessTest, TimeOutKillsTheChild) {
  ShellCommand command;
  Shell(command, "sleep 10");
  command.timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunCommand(command), absl::AbortedError("timeout"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  ASSERT_NE(command.exit_info, nullptr);
  EXPECT_EQ(command.exit_info->exit_code, SIGKILL);
  EXPECT_EQ(::kill(command.exit_info->pid, 0), -1);
}

TEST(ShellProcessTest, FailedWriterFailsTheRunButTheChildIsReaped) {
  ShellCommand command;
  FailingWriter out;
  command.output = &out;
  Shell(command, "echo x; exit 6");
  EXPECT_EQ(RunCommand(command), absl::InternalError("writer broke"));
  ASSERT_NE(command.exit_info, nullptr);
  EXPECT_EQ(command.exit_info->exit_code, 6);
  EXPECT_EQ(command.child, nullptr);
}

TEST(ShellProcessTest, ExitCodeOfWaitStatus) {
  EXPECT_EQ(ExitCodeOfWaitStatus(3 << 8), 3);
  EXPECT_EQ(ExitCodeOfWaitStatus(SIGKILL), 9);
  const int stopped = (SIGSTOP << 8) | 0x7f;
  EXPECT_EQ(ExitCodeOfWaitStatus(stopped), stopped);
}

}  // namespace
}  // namespace torvy::cli::ci_debugger
