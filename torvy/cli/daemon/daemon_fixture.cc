// The daemon as the tests start it: the program's start-up for the daemon
// run mode, then Run() in the working directory's repository. "--monitor"
// or "--no-monitor" sets the monitoring mode.
#include <signal.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "torvy/cli/context/app_context.h"
#include "torvy/cli/daemon/logging.h"
#include "torvy/cli/daemon/run.h"
#include "torvy/cli/heap_snapshot.h"
#include "torvy/cli/logging/logging.h"

int main(int argc, char** argv) {
  namespace cli = torvy::cli;
  cli::StartHeapSnapshotThread();
  ::signal(SIGPIPE, SIG_IGN);
  std::optional<bool> monitor;
  if (argc > 1) monitor = std::strcmp(argv[1], "--monitor") == 0;
  try {
    cli::logging::ConfigureLogging(cli::logging::StartupLoggingOptions());
    std::unique_ptr<cli::context::AppContext> context =
        cli::context::PrepareAppContext(
            {.start_dir = std::filesystem::current_path(),
             .mode = cli::context::RunMode::kDaemon});
    cli::daemon::ConfigureDaemonLogging(*context);
    // The tests read the log file while the daemon runs.
    spdlog::flush_on(spdlog::level::trace);
    int exit_code = 0;
    cli::daemon::Run(*context, exit_code, monitor);
    return exit_code;
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
    return 2;
  }
}
