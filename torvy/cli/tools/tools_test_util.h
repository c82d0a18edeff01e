// Test helpers of the tools module: a small real program served as a
// download from a server on 127.0.0.1, and running shims with /bin/sh.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "torvy/base/download/download.h"
#include "torvy/base/download/test_archives.h"
#include "torvy/base/net/test_http_server.h"
#include "torvy/base/process/execute.h"
#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/runtimes/runtimes_testing.h"
#include "torvy/cli/tools/tool.h"

namespace torvy::cli::tools::testing {

// A program that prints "greet <version>" and its arguments.
inline std::string GreetProgram(const std::string& version) {
  return fmt::format("#!/bin/sh\necho greet {} \"$@\"\n", version);
}

using runtimes::testing::ReadFile;
using runtimes::testing::WriteFile;

// The download "greet": an archive holding the one program "greet".
inline base::Download GreetDownload(
    const net::testing::TestHttpServer& server) {
  base::Download download;
  download.name = "greet";
  base::DownloadEntry entry;
  entry.url = server.Url("/greet-${version}.tar.gz");
  download.downloads.push_back(entry);
  return download;
}

inline void ServeGreet(net::testing::TestHttpServer& server,
                       const std::string& version,
                       const std::string& printed_version = "") {
  server.Serve(
      fmt::format("/greet-{}.tar.gz", version),
      {.body = base::testing::TarGz(
           {{.name = "greet",
             .content = GreetProgram(
                 printed_version.empty() ? version : printed_version)}})});
}

// Runs the tasks of `tools` in one task manager; returns the failures
// ("" for a task that succeeded), in the order InstallTask gave the tasks.
inline std::vector<std::string> RunInstallTasks(
    const std::vector<Tool*>& tools) {
  base::NullStatusReporter reporter;
  base::TaskManager manager(&reporter);
  std::vector<std::shared_ptr<base::TaskContextBase>> tasks;
  for (Tool* tool : tools) {
    for (auto& task : tool->InstallTask(manager)) tasks.push_back(task);
  }
  base::TaskExecutor executor(4, nullptr);
  executor.Execute(manager);
  executor.Wait();
  std::vector<std::string> failures;
  for (const auto& task : tasks) {
    std::string failure;
    std::exception_ptr error =
        task->error() ? task->error() : task->predecessor_error();
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        failure = e.what();
        if (failure.empty()) failure = "?";
      }
    }
    failures.push_back(failure);
  }
  return failures;
}

// Runs `script` with /bin/sh and `args` in `env`, from `dir`.
inline base::ExecutionResult RunShim(const std::filesystem::path& script,
                                     std::vector<std::string> args,
                                     base::ProcessEnvironment env,
                                     const std::filesystem::path& dir) {
  std::vector<std::string> argv{"/bin/sh", script.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ExecuteOptions options;
  options.env = std::move(env);
  options.run_from = dir.string();
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.timeout = 60'000'000;
  return base::Execute(argv, options);
}

}  // namespace torvy::cli::tools::testing
