/*
 * Builds the child's environment, working directory, binary path and argument arrays, starts a
 * ChildProcess with them, and turns the wait status, elapsed time and captured files into an
 * ExecutionResult. The ExecutionCommand is filled step by step before the start, and the child's
 * arrays point into its strings. A CancellationHook connects the caller's handler to the running
 * child, with the handler's mutex ordering the two. A failure after the empty-command check leaves
 * as a ProcessException that carries what was filled in by then.
 */
#include "torvy/base/process/execute.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/process/child_process.h"
#include "torvy/base/process/group_records.h"
#include "torvy/base/process/resolve_binary.h"
#include "torvy/base/process/self.h"

namespace torvy::base {
namespace {

using process_internal::ChildProcess;

constexpr std::string_view kDefaultVariables[] = {"HOME", "PATH", "USER"};
constexpr std::string_view kProxyVariables[] = {"http_proxy", "https_proxy",
                                                "HTTP_PROXY", "HTTPS_PROXY"};
constexpr std::string_view kRemoteShellVariables[] = {"SSH_ASKPASS",
                                                      "SSH_AUTH_SOCK",
                                                      "SSH2_AUTH_SOCK",
                                                      "SSH_CLIENT",
                                                      "SSH2_CLIENT",
                                                      "SSH_CONNECTION",
                                                      "SSH_ORIGINAL_COMMAND",
                                                      "SSH_ORIGINAL_COMMAND2",
                                                      "SSH_SOCKS_SERVER",
                                                      "SSH_TTY",
                                                      "SSH2_TTY"};
constexpr std::string_view kTorvyVariables[] = {
    "TORVY_CACHE",     "XDG_CACHE_HOME",  "TORVY_CLI_COLOR",
    "TORVY_LOG_LEVEL", "TORVY_TELEMETRY", "TORVY_MIXPANEL",
    "TORVY_SEGMENT",   "TORVY_SENTRY",    "TORVY_API_ADDRESS"};

// After the alarm a child may still clean up; one that ignores it is killed
// this much later, so no caller waits past its limit for long.
constexpr auto kTimeLimitGrace = std::chrono::milliseconds(100);

// Copies those of `names` that the program's environment sets into `env`.
void CopyFromProgram(ProcessEnvironment& env,
                     std::span<const std::string_view> names) {
  // getenv() needs a terminated string, which a string_view does not promise; the buffer is reused
  // for each name.
  std::string key;
  for (std::string_view name : names) {
    key.assign(name);
    if (const char* value = std::getenv(key.c_str())) env.Set(name, value);
  }
}

// The copies come after the base, so the program's value wins: a base with TORVY_CACHE=/x and a
// program with /y give /y. The base is moved out of `options`, which Execute() holds by value.
ProcessEnvironment BuildChildEnvironment(ExecuteOptions& options) {
  ProcessEnvironment env;
  if (options.env) {
    env = std::move(*options.env);
  } else {
    CopyFromProgram(env, kDefaultVariables);
  }
  CopyFromProgram(env, kProxyVariables);
  CopyFromProgram(env, kRemoteShellVariables);
  CopyFromProgram(env, options.pass_through_env);
  CopyFromProgram(env, kTorvyVariables);
  return env;
}

// The temporary files are handed to the child by dup2; the originals must
// not leak into children that other threads start meanwhile.
File CaptureFile() {
  File file = File::TempFile();
  const int fd = file.Fileno();
  // dup2() in the child yields descriptors without close-on-exec, so this flag closes the
  // originals at exec and leaves the child's own streams open.
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    throw ErrnoException("fcntl", file.path().c_str(), errno);
  }
  return file;
}

// The callable that Execute() installs on a cancellation handler; a named
// type so that Execute() can tell its own callback from a later call's.
struct KillChild {
  ChildProcess* child;
  std::atomic<bool>* cancelled;

  // Runs with the handler's mutex held. Execute() reads `cancelled` only after Remove() has taken
  // that mutex, so a cancellation under way has stored its flag by then.
  void operator()() const {
    child->Kill();
    cancelled->store(true);
  }
};

// Removes the callback of one Execute() from its handler, on every path.
class CancellationHook {
 public:
  // Installing the callback and checking for an earlier Cancel() share one lock, so a cancellation
  // either leaves its flag before this or finds the callback after it. The flag is used up here.
  CancellationHook(std::shared_ptr<ProcessCancellationHandler> handler,
                   ChildProcess& child, std::atomic<bool>& cancelled)
      : handler_(std::move(handler)), child_(&child) {
    if (!handler_) return;
    std::lock_guard<std::mutex> lock(handler_->mutex);
    handler_->kill_callback = KillChild{&child, &cancelled};
    if (handler_->cancel_pending) handler_->kill_callback();
    handler_->cancel_pending = false;
  }
  CancellationHook(const CancellationHook&) = delete;
  CancellationHook& operator=(const CancellationHook&) = delete;
  ~CancellationHook() { Remove(); }

  // Runs from Execute() and again from the destructor, where the null handler makes it do nothing.
  // Taking the mutex waits for a Cancel() under way, which still uses the child.
  void Remove() {
    if (!handler_) return;
    std::lock_guard<std::mutex> lock(handler_->mutex);
    // A later Execute() on the same handler may have replaced the callback;
    // leave that one in place.
    const auto* own = handler_->kill_callback.target<KillChild>();
    if (own != nullptr && own->child == child_) {
      handler_->kill_callback = nullptr;
      handler_->cancel_pending = false;
    }
    // The lock is released after this line, so the mutex must still exist; the reference in
    // Execute()'s options keeps it alive.
    handler_.reset();
  }

 private:
  std::shared_ptr<ProcessCancellationHandler> handler_;
  ChildProcess* child_;
};

int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The callback runs with the mutex held, which keeps Remove() waiting, and so the child alive,
// until the kill is done.
void ProcessCancellationHandler::Cancel() {
  std::lock_guard<std::mutex> lock(mutex);
  if (kill_callback) {
    kill_callback();
  } else {
    cancel_pending = true;
  }
}

ExecutionResult Execute(std::vector<std::string> command,
                        ExecuteOptions options) {
  // Outside the try block, so this failure reaches the caller unwrapped; the code below relies on
  // a first word.
  PRECONDITION(!command.empty());
  ExecutionCommand invocation;
  try {
    ProcessEnvironment env = BuildChildEnvironment(options);

    invocation.args.assign(command.begin() + 1, command.end());
    invocation.command = std::move(command);
    invocation.env = std::move(env);
    invocation.run_from = options.run_from.empty()
                              ? std::filesystem::current_path().native()
                              : options.run_from;
    invocation.timeout = options.timeout;

    File out = CaptureFile();
    File err = CaptureFile();

    const std::string& name = invocation.command.front();
    // The whole word must match: "./torvy" and "torvy-foo" are looked up like other names.
    if (name == "torvy") {
      invocation.binary = GetSelfExecutablePath().native();
    } else {
      // Relative PATH entries are looked up where the child will run.
      invocation.binary =
          SearchPath(name, invocation.env,
                     std::filesystem::absolute(invocation.run_from))
              .native();
    }

    // The pointers go into `invocation`, whose strings must not change before the child has
    // started. {"git", "status"} gives three entries: the resolved path, "status" and the closing
    // null.
    std::vector<char*> argv;
    argv.reserve(invocation.args.size() + 2);
    argv.push_back(invocation.binary.data());
    for (std::string& arg : invocation.args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(invocation.env.size() + 1);
    for (const std::string& entry : invocation.env.entries()) {
      envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    process_internal::ChildSetupValues setup;
    if (options.kill_on_parent_death) setup.death_signal = SIGKILL;
    setup.new_process_group = options.new_process_group;
    if (options.timeout > 0) setup.timeout_us = options.timeout;
    setup.niceness = options.niceness;
    if (options.stdin_file != nullptr) {
      // The child reads from the stream's position, not the descriptor's.
      options.stdin_file->Flush();
      setup.stdin_fd = options.stdin_file->Fileno();
    }
    if (options.capture_stdout) setup.stdout_fd = out.Fileno();
    if (options.capture_stderr) setup.stderr_fd = err.Fileno();
    setup.run_from = invocation.run_from.c_str();

    // Taken before the launch, so a child ended by its own alarm shows an elapsed time of at least
    // the limit.
    const int64_t start = MonotonicNanos();
    std::optional<ChildProcess::Clock::time_point> kill_at;
    std::optional<ChildProcess::Clock::time_point> time_limit;
    if (options.timeout > 0) {
      // With a limit of 200'000 microseconds the child's alarm comes after about 200 ms and the
      // kill after about 300 ms. Wait() also uses `time_limit` to decide whether to end the group.
      time_limit = ChildProcess::Clock::now() +
                   std::chrono::microseconds(options.timeout);
      kill_at = *time_limit + kTimeLimitGrace;
    }
    // A group outlives its leader when the program is killed: the record,
    // which the child writes before the program runs, lets the next daemon
    // end it.
    const std::string record_dir =
        setup.new_process_group ? GroupRecordDirectory().native() : "";
    if (!record_dir.empty()) setup.group_record_dir = record_dir.c_str();
    ChildProcess child(invocation.binary.c_str(), argv.data(), envp.data(),
                       setup);
    struct GroupRecord {
      const std::string& directory;
      pid_t leader;
      GroupRecord(const std::string& dir, pid_t pid)
          : directory(dir), leader(pid) {}
      ~GroupRecord() { ForgetGroup(directory, leader); }
      GroupRecord(const GroupRecord&) = delete;
      GroupRecord& operator=(const GroupRecord&) = delete;
    };
    std::optional<GroupRecord> record;
    if (!record_dir.empty()) record.emplace(record_dir, child.pid());

    std::atomic<bool> cancelled = false;
    CancellationHook hook(options.cancellation_handler, child, cancelled);
    const int status = child.Wait(kill_at, time_limit);
    hook.Remove();
    record.reset();
    const int64_t end = MonotonicNanos();

    ExecutionResult result;
    result.elapsed = end - start;
    if (options.capture_stdout) {
      // The child wrote through a duplicate that shares this file's offset, which now stands after
      // the output.
      out.Seek(0, SEEK_SET);
      out.AppendRemaining(result.std_out);
    }
    if (options.capture_stderr) {
      err.Seek(0, SEEK_SET);
      err.AppendRemaining(result.std_err);
    }

    // The limit is scaled to nanoseconds: 200'000 becomes 200'000'000. Time is checked first, so a
    // child that exits by itself past its limit, or is also cancelled, counts as timed out.
    if (options.timeout > 0 && result.elapsed >= options.timeout * 1'000) {
      result.exit_status = ExitStatus::kTimeout;
      result.exit_code = -1;
    } else if (cancelled.load()) {
      result.exit_status = ExitStatus::kCancelled;
      // Positive, whereas a SIGKILL from elsewhere gives -9 below.
      result.exit_code = SIGKILL;
    } else if (WIFEXITED(status)) {
      result.exit_status = ExitStatus::kExited;
      result.exit_code = WEXITSTATUS(status);
    } else {
      result.exit_status = ExitStatus::kAbnormal;
      result.exit_code = WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
    }
    result.invocation = std::move(invocation);
    return result;
  } catch (...) {
    // Keeps the current exception as the nested cause; fields not reached yet keep their initial
    // values, such as an empty `binary` after a failed search.
    std::throw_with_nested(ProcessException(std::move(invocation)));
  }
}

}  // namespace torvy::base
