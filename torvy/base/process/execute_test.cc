/*
 * Runs real programs such as sh, sleep and env through Execute() and checks the reported status,
 * captured output and recorded command, then launch failures, time limits, cancellation, process
 * groups, niceness and parent death. The fixture clears the variables that Execute() copies and
 * sets a fixed PATH, so the results do not depend on the environment the tests are started from.
 * Helper functions that wait for another thread or process poll with a deadline, and the bounds on
 * elapsed time are wide, because a loaded machine may be slow.
 */
#include "torvy/base/process/execute.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <thread>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/file.h"
#include "torvy/base/process/resolve_binary.h"
#include "torvy/base/process/self.h"

namespace torvy::base {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Every variable Execute() may copy from the program, so that a test sees
// only what it sets.
constexpr const char* kCopiedVariables[] = {"HOME",
                                            "PATH",
                                            "USER",
                                            "http_proxy",
                                            "https_proxy",
                                            "HTTP_PROXY",
                                            "HTTPS_PROXY",
                                            "SSH_ASKPASS",
                                            "SSH_AUTH_SOCK",
                                            "SSH2_AUTH_SOCK",
                                            "SSH_CLIENT",
                                            "SSH2_CLIENT",
                                            "SSH_CONNECTION",
                                            "SSH_ORIGINAL_COMMAND",
                                            "SSH_ORIGINAL_COMMAND2",
                                            "SSH_SOCKS_SERVER",
                                            "SSH_TTY",
                                            "SSH2_TTY",
                                            "TORVY_CACHE",
                                            "XDG_CACHE_HOME",
                                            "TORVY_CLI_COLOR",
                                            "TORVY_LOG_LEVEL",
                                            "TORVY_TELEMETRY",
                                            "TORVY_MIXPANEL",
                                            "TORVY_SEGMENT",
                                            "TORVY_SENTRY",
                                            "TORVY_API_ADDRESS",
                                            "LANG",
                                            "EXTRA_ONE",
                                            "EXTRA_TWO"};

// Gives each test a cleared environment and a temporary directory of its own, and puts the saved
// variables back afterwards. The environment belongs to the whole process, so a variable that a
// test sets must be listed in kCopiedVariables to be undone.
class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kCopiedVariables) {
      // Only variables that were set are saved; the map thus tells an unset variable from an empty
      // one when they are restored.
      if (const char* value = std::getenv(name)) saved_[name] = value;
      unsetenv(name);
    }
    // Tests name sh, sleep and others without a directory, and Execute() hands this PATH to its
    // search.
    setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
  }
  void TearDown() override {
    // Unset first: a variable that the test set but that did not exist before has no entry in
    // saved_ and would otherwise stay.
    for (const char* name : kCopiedVariables) unsetenv(name);
    for (const auto& [name, value] : saved_) {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }

  static ExecuteOptions Capturing() {
    ExecuteOptions options;
    options.capture_stdout = true;
    options.capture_stderr = true;
    return options;
  }

  // Writes an executable shell script.
  static void WriteScript(const fs::path& path, std::string_view body) {
    fs::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, before anything can
    // run the script; Linux may refuse to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  // Splits at newlines without adding an empty line for a final one: "a\nb\n" gives "a" with start
  // moving to 2, then "b" with start moving to 4, the size, which ends the loop. Empty lines in
  // the middle are kept, and empty text gives no lines.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // A last line without a newline runs to the end of the text; `start` then becomes size + 1,
      // which also ends the loop.
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  AutoDeleteDir dir_ = AutoDeleteDir::Create("execute-");

 private:
  std::map<std::string, std::string> saved_;
};

// Exit codes come back unchanged over the range tried, up to 255, while a signal shows as its
// negated number: the shell that sends itself SIGTERM, signal 15, gives -15. In these scripts `$$`
// is the shell's own pid.
TEST_F(ExecuteTest, ClassifiesHowTheChildEnded) {
  struct {
    std::vector<std::string> command;
    ExitStatus status;
    int code;
  } cases[] = {
      {{"true"}, ExitStatus::kExited, 0},
      {{"false"}, ExitStatus::kExited, 1},
      {{"sh", "-c", "exit 3"}, ExitStatus::kExited, 3},
      {{"sh", "-c", "exit 255"}, ExitStatus::kExited, 255},
      {{"sh", "-c", "kill -TERM $$"}, ExitStatus::kAbnormal, -15},
      {{"sh", "-c", "kill -KILL $$"}, ExitStatus::kAbnormal, -9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.back());
    const ExecutionResult result = Execute(c.command, Capturing());
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(result.exit_code, c.code);
    EXPECT_GT(result.elapsed, 0);
  }
}

TEST_F(ExecuteTest, CapturesBothStreams) {
  const ExecutionResult result =
      Execute({"sh", "-c", "echo out; echo err >&2"}, Capturing());
  EXPECT_EQ(result.std_out, "out\n");
  EXPECT_EQ(result.std_err, "err\n");
}

TEST_F(ExecuteTest, UncapturedStreamsStayEmpty) {
  ExecuteOptions options;
  // Standard output is left uncaptured and so inherited; the script sends its own to /dev/null to
  // keep it out of the test's output.
  options.capture_stderr = true;
  const ExecutionResult result =
      Execute({"sh", "-c", "echo out >/dev/null; echo err >&2"}, options);
  EXPECT_EQ(result.std_out, "");
  EXPECT_EQ(result.std_err, "err\n");

  // Both off: the child writes to our streams, which we do not read back.
  const ExecutionResult quiet =
      Execute({"sh", "-c", "echo err >&2"}, ExecuteOptions{});
  EXPECT_EQ(quiet.std_out, "");
  EXPECT_EQ(quiet.std_err, "");
}

TEST_F(ExecuteTest, LargeOutputOnBothStreamsDoesNotBlockTheChild) {
  // Far more than a pipe buffer on each stream, written interleaved.
  const ExecutionResult result =
      Execute({"sh", "-c",
               "for i in 1 2 3 4 5 6 7 8; do head -c 500000 /dev/zero; "
               "head -c 500000 /dev/zero >&2; done"},
              Capturing());
  EXPECT_EQ(result.exit_code, 0);
  // Eight rounds of 500'000 bytes make 4'000'000 on each stream. The data is all zero bytes, so
  // the sizes also show that the capture does not stop at a null character.
  EXPECT_EQ(result.std_out.size(), 4'000'000u);
  EXPECT_EQ(result.std_err.size(), 4'000'000u);
}

TEST_F(ExecuteTest, RecordsTheInvocation) {
  ExecuteOptions options = Capturing();
  options.run_from = dir_.path().string();
  options.timeout = 60'000'000;
  // After `sh -c`, the word following the script becomes `$0`, so "x" has no effect on pwd and is
  // there to be seen in the recorded command and arguments.
  const ExecutionResult result = Execute({"sh", "-c", "pwd", "x"}, options);
  EXPECT_EQ(result.std_out, dir_.path().string() + "\n");
  const ExecutionCommand& invocation = result.invocation;
  EXPECT_THAT(invocation.command, ElementsAre("sh", "-c", "pwd", "x"));
  EXPECT_THAT(invocation.args, ElementsAre("-c", "pwd", "x"));
  EXPECT_EQ(invocation.binary, SearchPath("sh", invocation.env).string());
  EXPECT_EQ(invocation.run_from, dir_.path().string());
  EXPECT_EQ(invocation.timeout, 60'000'000);
  // No standard input was given, and the recorded path stays empty.
  EXPECT_EQ(invocation.stdin_path, "");
  EXPECT_EQ(invocation.env.Get("PATH"), "/usr/local/bin:/usr/bin:/bin");
}

TEST_F(ExecuteTest, ChildGetsTheResolvedPathAsItsFirstArgument) {
  // Without a word after the script, sh takes `$0` from its own argv[0], which makes the first
  // argument visible.
  const ExecutionResult result =
      Execute({"sh", "-c", "echo \"$0\""}, Capturing());
  EXPECT_EQ(result.std_out, result.invocation.binary + "\n");
}

TEST_F(ExecuteTest, EmptyRunFromIsTheProgramsDirectory) {
  const ExecutionResult result = Execute({"pwd"}, Capturing());
  EXPECT_EQ(result.invocation.run_from, fs::current_path().string());
  EXPECT_EQ(result.std_out, fs::current_path().string() + "\n");
}

// LANG is set in the program but is on none of the lists that Execute() copies, so its absence
// from the child is part of the check.
TEST_F(ExecuteTest, DefaultEnvironmentIsTheAllowList) {
  setenv("HOME", "/home/me", 1);
  setenv("USER", "me", 1);
  setenv("LANG", "C.UTF-8", 1);
  setenv("http_proxy", "http://proxy:3128", 1);
  const ExecutionResult result = Execute({"env"}, Capturing());
  EXPECT_THAT(
      Lines(result.std_out),
      UnorderedElementsAre("HOME=/home/me", "PATH=/usr/local/bin:/usr/bin:/bin",
                           "USER=me", "http_proxy=http://proxy:3128"));
  // Compares order as well: the entries are handed to the child in sequence, and env prints them
  // as it received them.
  EXPECT_EQ(result.invocation.env.entries(), Lines(result.std_out));
}

// A caller's base replaces HOME, PATH and USER, but Torvy's own variables are still copied over
// it. The command is given with its directory because the child's PATH, /a, would not lead to env.
TEST_F(ExecuteTest, ProgramVariablesOverrideTheExplicitEnvironment) {
  setenv("TORVY_CACHE", "/y", 1);
  setenv("HOME", "/home/me", 1);
  ExecuteOptions options = Capturing();
  options.env = ProcessEnvironment{"PATH=/a", "TORVY_CACHE=/x", "MINE=1"};
  const ExecutionResult result = Execute({"/usr/bin/env"}, options);
  // In place, in order; HOME and USER are not added.
  EXPECT_THAT(Lines(result.std_out),
              ElementsAre("PATH=/a", "TORVY_CACHE=/y", "MINE=1"));
}

// Shows the order in which variables are appended: the base, then the SSH variables, then the
// pass-through names in the order of the span rather than of the setenv() calls, then Torvy's.
// NOT_SET leaves no entry at all.
TEST_F(ExecuteTest, PassThroughNamesAreCopiedInOrderWhenSet) {
  setenv("EXTRA_TWO", "2", 1);
  setenv("EXTRA_ONE", "1", 1);
  setenv("TORVY_SENTRY", "off", 1);
  setenv("SSH_AUTH_SOCK", "/tmp/agent", 1);
  constexpr std::string_view kNames[] = {"EXTRA_TWO", "NOT_SET", "EXTRA_ONE"};
  ExecuteOptions options = Capturing();
  options.env = ProcessEnvironment{"PATH=/bin"};
  options.pass_through_env = kNames;
  const ExecutionResult result = Execute({"/usr/bin/env"}, options);
  EXPECT_THAT(Lines(result.std_out),
              ElementsAre("PATH=/bin", "SSH_AUTH_SOCK=/tmp/agent",
                          "EXTRA_TWO=2", "EXTRA_ONE=1", "TORVY_SENTRY=off"));
}

TEST_F(ExecuteTest, ExplicitEnvironmentWithoutPathFindsNoBareName) {
  ExecuteOptions options;
  // The fixture's PATH would find sh, so the failure shows that the search uses the child's
  // environment and not the program's.
  options.env = ProcessEnvironment{"HOME=/"};
  try {
    Execute({"sh", "-c", "true"}, options);
    FAIL() << "expected ProcessException";
  } catch (const ProcessException& error) {
    EXPECT_THAT(error.what(), HasSubstr("Process failure: "));
    // The search throws before `binary` is assigned, while the words and the environment were
    // recorded earlier and are available to the handler.
    EXPECT_EQ(error.command().binary, "");
    EXPECT_THAT(error.command().command, ElementsAre("sh", "-c", "true"));
    EXPECT_THAT(error.command().args, ElementsAre("-c", "true"));
    EXPECT_EQ(error.command().env.Get("HOME"), "/");
    try {
      // Returns normally when nothing is nested, which is why a FAIL() follows it.
      std::rethrow_if_nested(error);
      FAIL() << "expected a nested cause";
    } catch (const BinaryNotFoundException& cause) {
      EXPECT_EQ(cause.binary(), "sh");
    }
  }
}

// The launch's failures come back as a ProcessException whose nested cause
// names the step.
std::string NestedCause(const std::vector<std::string>& command,
                        const ExecuteOptions& options) {
  // Returns fixed texts when Execute() succeeds or when no cause is nested, so that a caller's
  // comparison fails with a readable message. A nested cause of a type not derived from
  // std::system_error leaves this function as an exception.
  try {
    Execute(command, options);
  } catch (const ProcessException& error) {
    try {
      std::rethrow_if_nested(error);
    } catch (const std::system_error& cause) {
      return cause.what();
    }
    return "no nested system_error";
  }
  return "no exception";
}

// The program itself is found through the absolute PATH entries, so the launch gets as far as the
// child's chdir().
TEST_F(ExecuteTest, MissingWorkingDirectoryFailsTheLaunch) {
  ExecuteOptions options;
  options.run_from = (dir_.path() / "missing").string();
  // Not run in the program's directory instead.
  EXPECT_THAT(NestedCause({"true"}, options), HasSubstr("chdir() failed"));
}

TEST_F(ExecuteTest, UnrunnableFileFailsTheLaunch) {
  // The name contains a directory, so it is not searched along PATH; without execute permission,
  // the failure comes from execve() in the child.
  const fs::path file = dir_.path() / "data";
  std::ofstream(file) << "not a program";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(NestedCause({file.string()}, ExecuteOptions{}),
              HasSubstr("execve() failed"));
}

TEST_F(ExecuteTest, LaunchFailuresLeaveNoChildBehind) {
  ExecuteOptions options;
  options.run_from = (dir_.path() / "missing").string();
  EXPECT_THROW(Execute({"true"}, options), ProcessException);
  // The failed child was reaped: there is nothing left to wait for.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  // With WNOHANG, a running child would give 0 and a zombie its pid; -1 with ECHILD means that the
  // process has no children at all.
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ExecuteTest, TorvyRunsTheProgramItself) {
  // An impostor on PATH and in the working directory.
  WriteScript(dir_.path() / "bin/torvy", "echo impostor");
  WriteScript(dir_.path() / "torvy", "echo local");
  WriteScript(dir_.path() / "bin/torvy-foo", "echo foo");
  setenv("PATH", (dir_.path() / "bin").c_str(), 1);
  ExecuteOptions options = Capturing();
  options.run_from = dir_.path().string();

  // The first argument makes the copy print the names of its tests instead of running them, so
  // this test does not start itself again.
  const ExecutionResult self = Execute(
      {"torvy", "--gtest_list_tests", "--gtest_filter=SelfTest.*"}, options);
  EXPECT_EQ(self.invocation.binary, GetSelfExecutablePath().string());
  EXPECT_THAT(self.std_out, HasSubstr("ExecutablePathIsThisTestProgram"));

  // Only the exact word "torvy" stands for the program. A name with a directory part runs the
  // local script, and a longer name goes through the PATH search.
  EXPECT_EQ(Execute({"./torvy"}, options).std_out, "local\n");
  EXPECT_EQ(Execute({"torvy-foo"}, options).std_out, "foo\n");
}

// The path is handed on as written; it works because the child changes directory before it calls
// execve(). The script prints that directory.
TEST_F(ExecuteTest, DirectoryPartIsResolvedInTheWorkingDirectory) {
  WriteScript(dir_.path() / "work/bin/tool", "pwd");
  ExecuteOptions options = Capturing();
  options.run_from = (dir_.path() / "work").string();
  const ExecutionResult result = Execute({"./bin/tool"}, options);
  EXPECT_EQ(result.invocation.binary, "./bin/tool");
  EXPECT_EQ(result.std_out, (dir_.path() / "work").string() + "\n");
}

TEST_F(ExecuteTest, RelativePathEntriesAreSearchedInTheWorkingDirectory) {
  WriteScript(dir_.path() / "work/node_modules/.bin/tool", "echo found");
  ExecuteOptions options = Capturing();
  options.run_from = (dir_.path() / "work").string();
  options.env = ProcessEnvironment{"PATH=node_modules/.bin:/usr/bin:/bin"};
  const ExecutionResult result = Execute({"tool"}, options);
  EXPECT_EQ(result.std_out, "found\n");
  // The recorded path is absolute although the PATH entry is relative, because Execute() resolves
  // such entries against an absolute working directory.
  EXPECT_EQ(result.invocation.binary,
            (dir_.path() / "work/node_modules/.bin/tool").string());
}

TEST_F(ExecuteTest, StandardInputIsReadFromTheStreamsPosition) {
  File input = File::TempFile();
  input.Write("skip\nhello\n");
  // Skips "skip\n", which is five bytes long, so the child should see the second line only.
  input.Seek(5, SEEK_SET);
  ExecuteOptions options = Capturing();
  options.stdin_file = &input;
  const ExecutionResult result = Execute({"cat"}, options);
  EXPECT_EQ(result.std_out, "hello\n");
  // Still the caller's: open and usable.
  EXPECT_EQ(input.ReadAll(), "skip\nhello\n");
}

// The alarm ends sleep by a signal, yet the result is a time-out rather than an abnormal end,
// since elapsed time is checked first. The limit of 200'000 microseconds is 200'000'000 ns; the
// upper bound of 10 s allows for a slow machine and still lies well below the 30 s of the sleep.
TEST_F(ExecuteTest, TimeLimitEndsTheChild) {
  ExecuteOptions options = Capturing();
  options.timeout = 200'000;
  const ExecutionResult result = Execute({"sleep", "30"}, options);
  EXPECT_EQ(result.exit_status, ExitStatus::kTimeout);
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_GE(result.elapsed, 200'000'000);
  EXPECT_LT(result.elapsed, 10'000'000'000);
}

// The alarm at 200 ms has no effect here, so the end comes from the parent's SIGKILL after the
// grace period of 100 ms, about 300 ms after the start.
TEST_F(ExecuteTest, ChildThatIgnoresTheAlarmIsStillStopped) {
  ExecuteOptions options = Capturing();
  options.timeout = 200'000;
  // The ignored disposition survives the exec, and the timer goes with it.
  const ExecutionResult result =
      Execute({"sh", "-c", "trap '' ALRM; exec sleep 30"}, options);
  EXPECT_EQ(result.exit_status, ExitStatus::kTimeout);
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_LT(result.elapsed, 10'000'000'000);
}

// Zero and a negative value must both leave the timer and the parent's deadline unset; otherwise
// the short sleep would be reported as a time-out.
TEST_F(ExecuteTest, NoTimeLimitUnlessPositive) {
  for (int64_t timeout : {0, -1}) {
    SCOPED_TRACE(timeout);
    ExecuteOptions options = Capturing();
    options.timeout = timeout;
    const ExecutionResult result = Execute({"sleep", "0.1"}, options);
    EXPECT_EQ(result.exit_status, ExitStatus::kExited);
    EXPECT_EQ(result.exit_code, 0);
  }
}

TEST_F(ExecuteTest, FastChildWithinItsLimitExitsNormally) {
  ExecuteOptions options = Capturing();
  options.timeout = 30'000'000;
  const ExecutionResult result = Execute({"sh", "-c", "exit 4"}, options);
  EXPECT_EQ(result.exit_status, ExitStatus::kExited);
  EXPECT_EQ(result.exit_code, 4);
}

// Waits until an Execute() on `handler` has installed its callback; false
// when none did within 30 seconds (a loaded machine can be slow to fork).
bool AwaitRunningChild(ProcessCancellationHandler& handler) {
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    {
      std::lock_guard<std::mutex> lock(handler.mutex);
      // The callback is written under this mutex, so it is read under it too.
      if (handler.kill_callback) return true;
    }
    // Sleeps with the lock released, so that Execute() can take it to install its callback.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST_F(ExecuteTest, CancelKillsTheRunningChild) {
  auto handler = std::make_shared<ProcessCancellationHandler>();
  ExecuteOptions options = Capturing();
  options.cancellation_handler = handler;
  std::thread canceller([&] {
    EXPECT_TRUE(AwaitRunningChild(*handler));
    handler->Cancel();
  });
  const ExecutionResult result = Execute({"sleep", "30"}, options);
  canceller.join();
  EXPECT_EQ(result.exit_status, ExitStatus::kCancelled);
  // A cancellation reports SIGKILL as a positive 9; a child killed by someone else would give -9
  // and kAbnormal.
  EXPECT_EQ(result.exit_code, 9);
  EXPECT_LT(result.elapsed, 10'000'000'000);
  // The callback does not outlive the call.
  EXPECT_FALSE(handler->kill_callback);
  // Both fields are read without the lock, which is fine once Execute() has returned and the
  // cancelling thread has been joined.
  EXPECT_FALSE(handler->cancel_pending);
}

bool IsGone(pid_t pid);  // below

// Execute() waits for the group's leader alone, so a helper killed with the group may take a
// moment longer to disappear.
bool EndsSoon(pid_t pid) {
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!IsGone(pid)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A wrapper that starts a helper and waits for it, like a tool that forks
// workers: ending the run must end the helper too.
TEST_F(ExecuteTest, TimeOutAndCancelEndTheWholeProcessGroup) {
  // In the time-out round the alarm reaches only the shell; the helper ends because Wait() kills
  // the group once the limit has passed. In the cancel round the callback kills the whole group at
  // once.
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "time-out");
    auto dir = AutoDeleteDir::Create("execute-group-");
    const fs::path pid_file = dir.path() / "helper.pid";
    auto handler = std::make_shared<ProcessCancellationHandler>();
    ExecuteOptions options = Capturing();
    options.new_process_group = true;
    if (cancel) {
      options.cancellation_handler = handler;
    } else {
      options.timeout = 500'000;
    }
    // The thread is started in both rounds, so the join below needs no condition.
    std::thread canceller([&] {
      if (!cancel) return;
      EXPECT_TRUE(AwaitRunningChild(*handler));
      // Cancelling as soon as the callback exists could kill the shell before it has started the
      // helper, and there would be no pid to check.
      while (!fs::exists(pid_file) || fs::file_size(pid_file) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      handler->Cancel();
    });
    // The pid is written to a temporary name and then renamed, so pid_file appears with its full
    // content.
    const ExecutionResult result =
        Execute({"sh", "-c",
                 "sleep 60 & echo $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; wait",
                 "sh", pid_file.string()},
                options);
    canceller.join();
    EXPECT_EQ(result.exit_status,
              cancel ? ExitStatus::kCancelled : ExitStatus::kTimeout);
    std::ifstream in(pid_file);
    pid_t helper = 0;
    ASSERT_TRUE(in >> helper);
    EXPECT_TRUE(EndsSoon(helper)) << "the helper " << helper << " survived";
    // Reached with a live helper only when the check above failed; it keeps the sleep from running
    // on after the test.
    if (!IsGone(helper)) kill(helper, SIGKILL);
  }
}

// A helper of a child that ended on its own is left alone: tools may
// start servers that are meant to stay.
TEST_F(ExecuteTest, NormalEndLeavesTheGroupAlone) {
  ExecuteOptions options = Capturing();
  options.new_process_group = true;
  options.timeout = 30'000'000;
  const ExecutionResult result =
      Execute({"sh", "-c", "sleep 60 >/dev/null 2>&1 & echo $!"}, options);
  ASSERT_EQ(result.exit_status, ExitStatus::kExited);
  // The script's only output is the helper's pid; stoi() stops at the newline after it.
  const pid_t helper = std::stoi(result.std_out);
  EXPECT_FALSE(IsGone(helper));
  // The helper is meant to survive the call, so the test has to end it.
  kill(helper, SIGKILL);
}

TEST_F(ExecuteTest, EarlyCancelKillsTheNextChildOnly) {
  auto handler = std::make_shared<ProcessCancellationHandler>();
  handler->Cancel();
  EXPECT_TRUE(handler->cancel_pending);

  ExecuteOptions options = Capturing();
  options.cancellation_handler = handler;
  const ExecutionResult cancelled = Execute({"sleep", "30"}, options);
  EXPECT_EQ(cancelled.exit_status, ExitStatus::kCancelled);
  EXPECT_EQ(cancelled.exit_code, 9);

  // The same handler again: the first call used up the pending flag, so this child runs to its own
  // exit.
  const ExecutionResult next = Execute({"sh", "-c", "exit 2"}, options);
  EXPECT_EQ(next.exit_status, ExitStatus::kExited);
  EXPECT_EQ(next.exit_code, 2);
}

// The hook is created only after the child has started, so a failed launch never installs a
// callback. The Cancel() that follows finds none and is kept for the next child.
TEST_F(ExecuteTest, CallbackIsRemovedWhenTheLaunchFails) {
  auto handler = std::make_shared<ProcessCancellationHandler>();
  ExecuteOptions options;
  options.cancellation_handler = handler;
  options.run_from = (dir_.path() / "missing").string();
  EXPECT_THROW(Execute({"true"}, options), ProcessException);
  EXPECT_FALSE(handler->kill_callback);
  handler->Cancel();
  EXPECT_TRUE(handler->cancel_pending);
}

TEST_F(ExecuteTest, LaterCallOnASharedHandlerKeepsItsCallback) {
  auto handler = std::make_shared<ProcessCancellationHandler>();
  ExecuteOptions options = Capturing();
  options.cancellation_handler = handler;
  // The first call ends while the second still runs; the second must stay
  // cancellable.
  std::thread first([&] { Execute({"sleep", "0.3"}, options); });
  ASSERT_TRUE(AwaitRunningChild(*handler));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ExecutionResult second;
  std::thread second_thread([&] { second = Execute({"sleep", "5"}, options); });
  first.join();
  // The first call has returned by now and has removed its callback if it was still there, so a
  // callback found here belongs to the second call.
  EXPECT_TRUE(AwaitRunningChild(*handler));
  handler->Cancel();
  second_thread.join();
  EXPECT_EQ(second.exit_status, ExitStatus::kCancelled);
}

// The cases cover a raise from 0 to 10, a request for 10 that leaves a program at 15 alone, and a
// request equal to the current value. The program `nice` without arguments prints the niceness it
// runs with.
TEST_F(ExecuteTest, NicenessIsRaisedButNeverLowered) {
  struct {
    int own;
    int requested;
    std::string expected;
  } cases[] = {{0, 10, "10\n"}, {15, 10, "15\n"}, {5, 5, "5\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    std::string output;
    // Niceness belongs to the thread on Linux; a fresh thread keeps the
    // change away from the other tests.
    std::thread([&] {
      // When this fails, ASSERT_EQ leaves only the lambda; the output stays empty and the
      // comparison below fails as well.
      ASSERT_EQ(setpriority(PRIO_PROCESS, 0, c.own), 0);
      ExecuteOptions options = Capturing();
      options.niceness = c.requested;
      output = Execute({"nice"}, options).std_out;
    }).join();
    EXPECT_EQ(output, c.expected);
  }
}

// Whether `pid` has ended: no process, or a zombie that its new parent
// has not reaped yet.
bool IsGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)),
                   std::istreambuf_iterator<char>());
  // The text looks like "1234 (sleep) S 1 ...", with the state two characters after the
  // parenthesis. The name may itself contain spaces or parentheses, so the last one is searched
  // for. A missing file gives empty text, which counts as gone.
  const size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ||
         text[paren + 2] == 'Z' || text[paren + 2] == 'X';
}

// Runs `sh -c 'echo $$ >pidfile; exec sleep 30'` through Execute() in a
// forked copy of this program, kills that copy, and returns whether the
// sleeping grandchild died with it. Kills a survivor.
bool GrandchildDiesWithItsParent(const fs::path& pidfile,
                                 bool kill_on_parent_death) {
  const pid_t parent = fork();
  if (parent == 0) {
    ExecuteOptions options;
    options.kill_on_parent_death = kill_on_parent_death;
    Execute({"sh", "-c", "echo $$ >" + pidfile.string() + "; exec sleep 30"},
            options);
    // Ends the copy at once; returning would let it carry on with the remaining tests as a second
    // test program.
    _exit(0);
  }
  // Deadlines are generous for a loaded machine; the waits normally end
  // within milliseconds.
  const auto started_by =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pid_t grandchild = 0;
  while (grandchild == 0 && std::chrono::steady_clock::now() < started_by) {
    // Reading a missing or still empty file leaves the value at 0, so the loop tries again.
    std::ifstream(pidfile) >> grandchild;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_NE(grandchild, 0);
  if (grandchild == 0) {
    // The copy may still be waiting inside Execute(), so it is killed before waitpid(), which
    // would otherwise block.
    kill(parent, SIGKILL);
    waitpid(parent, nullptr, 0);
    return false;
  }
  // Let the shell exec sleep before its parent goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(parent, SIGKILL);
  waitpid(parent, nullptr, 0);
  // A death is waited for at length; a survivor is watched for a second.
  const auto gone_by = std::chrono::steady_clock::now() +
                       (kill_on_parent_death ? std::chrono::seconds(10)
                                             : std::chrono::seconds(1));
  while (std::chrono::steady_clock::now() < gone_by) {
    if (IsGone(grandchild)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(grandchild, SIGKILL);
  return false;
}

// The second call is the counterpart: without the option the sleeper outlives its parent, so its
// death in the first call comes from the option and not from the way the helper is built.
TEST_F(ExecuteTest, ParentDeathKillsTheChildWhenAsked) {
  EXPECT_TRUE(GrandchildDiesWithItsParent(dir_.path() / "on", true));
  EXPECT_FALSE(GrandchildDiesWithItsParent(dir_.path() / "off", false));
}

TEST_F(ExecuteTest, ConcurrentCallsKeepTheirOutputsApart) {
  constexpr int kThreads = 8;
  constexpr int kRuns = 20;
  std::atomic<int> mismatches = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        // Unique for each run, since i stays below 1000: thread 3 in its run 7 uses "3007". A line
        // that strayed into another call's output would therefore be noticed.
        const std::string word = std::to_string(t * 1000 + i);
        const ExecutionResult result = Execute(
            {"sh", "-c", "echo $0; echo $0 >&2; exit 7", word}, Capturing());
        if (result.std_out != word + "\n" || result.std_err != word + "\n" ||
            result.exit_code != 7) {
          // Threads share this counter, hence the atomic; the single check after the joins reports
          // the total over all 160 runs.
          ++mismatches;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(ExecuteTest, ArgRangeMovesTheOutcomeIntoTheResult) {
  const std::vector<std::string> words = {"sh", "-c", "echo hi; exit 5"};
  ExecuteOptions options = Capturing();
  ExecutionResult result;
  // Left over on purpose: it must vanish, because the whole result is replaced and not merely the
  // fields that the command filled.
  result.std_err = "stale";
  ExecuteArgRange(words.begin(), words.end(), options, result);
  EXPECT_EQ(result.std_out, "hi\n");
  EXPECT_EQ(result.std_err, "");
  EXPECT_EQ(result.exit_code, 5);
  EXPECT_THAT(result.invocation.command,
              ElementsAre("sh", "-c", "echo hi; exit 5"));
}

// The exception arrives as it is and not inside a ProcessException, because the check stands
// before Execute()'s try block.
TEST_F(ExecuteTest, EmptyCommandIsACallerError) {
  EXPECT_THROW(Execute({}, ExecuteOptions{}), GslException);
}

}  // namespace
}  // namespace torvy::base
