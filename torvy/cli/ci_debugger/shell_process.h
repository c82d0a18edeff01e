// One child process of the CI debugger as coroutines on an Asio executor:
// start it with its output pumped into the caller's writers, wait for its
// end, and leave the exit code in the ShellCommand. Expected failures come
// back as absl::Status; a child that exits non-zero is a successful run.
//
//   ShellCommand command;
//   command.program = "/bin/sh";
//   command.arguments = {"sh", "-c", "exit 3"};
//   absl::Status status = co_await ProcessRun(command, executor);
//   int code = command.exit_info->exit_code;  // 3
#pragma once

#include <absl/status/status.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "torvy/base/io/io.h"

namespace torvy::cli::ci_debugger {

struct ExitInfo {
  // The exit status, or the number of the signal that ended the child.
  int exit_code = 0;
  // The raw wait status.
  int status = 0;
  int pid = 0;
};

// A running child with its pipes; defined in the .cc file.
struct ChildProcess;

struct ShellCommand {
  ShellCommand();
  ~ShellCommand();
  ShellCommand(const ShellCommand&) = delete;
  ShellCommand& operator=(const ShellCommand&) = delete;

  // The executable's path; not searched in PATH.
  std::string program;
  // argv, argument 0 first; empty: the program alone.
  std::vector<std::string> arguments;
  // With use_environment, exactly these variables; else the program's own.
  std::map<std::string, std::string> environment;
  bool use_environment = false;
  // Where the child starts; empty: here.
  std::string start_directory;
  // Not owned; each may be null. A null input gives an empty standard
  // input; a null writer discards that stream, or, with inherit_streams,
  // leaves it on the program's own descriptor.
  base::io::Reader* input = nullptr;
  base::io::Writer* output = nullptr;
  base::io::Writer* error = nullptr;
  bool inherit_streams = false;
  // Zero: none; else the child is killed after this long ("timeout").
  std::chrono::microseconds timeout{0};
  // The outcome of the last child waited for.
  std::unique_ptr<ExitInfo> exit_info;
  // The running child, between ProcessStart and the end of ProcessWait.
  std::unique_ptr<ChildProcess> child;
};

// Starts the child ("Already started", "No command", INTERNAL with the
// system's text when it cannot be started).
base::io::Awaitable<absl::Status> ProcessStart(
    ShellCommand& command, boost::asio::any_io_executor executor);
// Pumps the child's output until its end, waits for it and fills
// exit_info ("Process not started"; ABORTED "timeout"; a copy's failure).
base::io::Awaitable<absl::Status> ProcessWait(ShellCommand& command);
// ProcessStart, then ProcessWait when it succeeded.
base::io::Awaitable<absl::Status> ProcessRun(
    ShellCommand& command, boost::asio::any_io_executor executor);

// The exit code of raw wait status `status`: the exit status, the signal's
// number for a child a signal ended, else `status` itself.
int ExitCodeOfWaitStatus(int status);

}  // namespace torvy::cli::ci_debugger
