// Runs outside programs as child processes: Execute() starts one with an
// allow-listed environment, an optional time limit, niceness, standard input
// and captured output, waits for it and reports how it ended. Every linter,
// formatter, installer, git call and runtime probe goes through it.
//
// Example:
//   ExecuteOptions options;
//   options.run_from = "/repo";
//   options.capture_stdout = true;
//   options.timeout = 30'000'000;  // 30 s
//   ExecutionResult result = Execute({"git", "status", "--short"}, options);
//   if (result.exit_status != ExitStatus::kExited || result.exit_code != 0)
//     throw ExecutionException(result);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/base/process/execution_result.h"
#include "torvy/base/process/process_environment.h"

namespace torvy::base {

class File;

// Lets another thread kill the child of a running Execute(). Shared between
// the code that may cancel and the Execute() call; serves one child at a
// time and may be reused for later calls.
struct ProcessCancellationHandler {
  // Kills the running child, or, when none runs, makes the next Execute() on
  // this handler kill its child right after the start.
  void Cancel();

  std::mutex mutex;
  std::function<void()> kill_callback;  // installed by Execute() while it runs
  bool cancel_pending = false;          // a Cancel() that found no child
};

struct ExecuteOptions {
  // Working directory of the child; empty: the program's, taken at the call.
  std::string run_from;
  // Further variables copied from the program's environment. The names must
  // outlive the call.
  std::span<const std::string_view> pass_through_env;
  // The child's base environment; without it, HOME, PATH and USER of the
  // program's environment.
  std::optional<ProcessEnvironment> env;
  // Fed to the child's standard input from its current position; the caller
  // keeps it open.
  File* stdin_file = nullptr;
  bool capture_stdout = false;
  bool capture_stderr = false;
  // Applied only when higher (nicer) than the program's own.
  std::optional<int32_t> niceness;
  // The child gets SIGKILL when the thread that started it dies.
  bool kill_on_parent_death = false;
  // The child leads a process group of its own, which time-outs and
  // cancellation end as a whole: helpers it started do not outlive it then.
  bool new_process_group = false;
  // Time limit in microseconds; 0 or less: none.
  int64_t timeout = 0;
  std::shared_ptr<ProcessCancellationHandler> cancellation_handler;
};

// Execute()
//
// Runs `command` (at least one word: the program, then its arguments) and
// waits for it. A program that exits with any status, is killed by a signal,
// runs out of time or is cancelled is a normal result; a failure to start or
// wait for it throws ProcessException with the cause nested (for example a
// BinaryNotFoundException).
//
// The child's environment is the base (see ExecuteOptions::env) plus, from
// the program's environment, the proxy and SSH variables, the
// pass-through names and Torvy's own variables. The first word "torvy" runs
// the program itself; other bare names are searched along the PATH of the
// child's environment.
ExecutionResult Execute(std::vector<std::string> command,
                        ExecuteOptions options);

// ExecuteArgRange()
//
// Execute() over the words [first, last), moving the outcome into `result`.
template <typename It>
void ExecuteArgRange(It first, It last, const ExecuteOptions& options,
                     ExecutionResult& result) {
  result = Execute(std::vector<std::string>(first, last), options);
}

}  // namespace torvy::base
