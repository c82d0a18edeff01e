// Process entry of the torvy executable: the client, the daemon and the
// language-server proxy all start here.
#include <absl/base/internal/sysinfo.h>
#include <absl/debugging/symbolize.h>
#include <signal.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/command_line.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/execute.h"
#include "torvy/cli/log.h"
#include "torvy/cli/logging/logging.h"
#include "torvy/cli/lsp/proxy/server.h"
#include "torvy/cli/process/heap_snapshot.h"
#include "torvy/cli/report/terminate_handler.h"
#include "torvy/cli/sentry/runfiles.h"
#include "torvy/cli/sentry/user_output.h"
#include "torvy/cli/upgrade/launcher_update.h"

namespace {

namespace cli = torvy::cli;

// abseil's mutexes learn the processor's clock rate the first time a thread
// waits on one: without a sysfs rate they measure it with 1, 2, 4 ... ms
// sleeps (3 ms at the least, more on a busy machine). The client's first
// wait comes as the daemon connection closes, on the way to the exit;
// measured beside the command instead, the sleeps cost it nothing.
void MeasureClockRateAside() {
  std::thread([] { absl::base_internal::NominalCPUFrequency(); }).detach();
}

// A relative TORVY_CACHE names a directory under the working directory. It
// is made absolute before any thread starts, so that the daemon, which
// changes its directory, and every child see the same cache.
void AnchorRelativeCacheRoot() {
  const char* value = std::getenv("TORVY_CACHE");
  if (value == nullptr || *value == '\0' || *value == '/') return;
  std::error_code error;
  const std::filesystem::path absolute =
      std::filesystem::absolute(value, error).lexically_normal();
  if (!error) ::setenv("TORVY_CACHE", absolute.c_str(), 1);
}

// Only development builds (0.0.0) get the reporting terminate handler.
void MaybeInstallTerminateHandler() {
  if (torvy::base::IsDevelopmentBuild(torvy::base::CliVersion())) {
    cli::InstallTerminateHandler();
  }
}

int Run(int argc, char** argv, const cli::StartupScan& scan) {
  if (scan.shell_hooks) {
    // It runs before every prompt and reads only .torvy/torvy.yaml: neither
    // the start-up log nor the working area's links and cache.
    cli::logging::ConfigureLogging({});
    cli::context::AppContext context(nullptr, scan.mode,
                                     cli::context::RepoKind::kNone);
    return cli::Execute(context, argc, argv, /*full_options=*/true);
  }
  // The editor reads standard output as messages: nothing else may go there.
  if (scan.mode == cli::context::RunMode::kLspProxy) {
    cli::lsp::ReserveEditorOutput();
  }
  cli::logging::ConfigureLogging(cli::logging::StartupLoggingOptions());
  std::unique_ptr<cli::context::AppContext> context =
      cli::context::PrepareAppContext(
          {.start_dir = std::filesystem::current_path(), .mode = scan.mode});
  CLI_LOG(debug, "Finished preparing torvyspace");
  CLI_LOG(debug, "Runfiles directory: {}", cli::sentry::RunfilesDir());
  if (cli::upgrade::ShouldCheckLauncherAtStartup(*context)) {
    cli::upgrade::GetLauncherContentsAndOverwriteLauncher(*context,
                                                          scan.launcher_prompt);
  }
  return cli::Execute(*context, argc, argv, /*full_options=*/true);
}

}  // namespace

int main(int argc, char** argv) {
  AnchorRelativeCacheRoot();
  cli::logging::KeepRecordsOffStandardOutput();
  const cli::StartupScan scan = cli::ScanStartup(
      std::vector<std::string_view>(argv + (argc > 0), argv + argc));
  // Only long-running processes take tcmalloc and its heap snapshots.
  if (scan.mode == cli::context::RunMode::kDaemon ||
      scan.mode == cli::context::RunMode::kLspProxy) {
    cli::process::LoadProfilingAllocator(argv);
  } else if (scan.mode == cli::context::RunMode::kClient && !scan.shell_hooks) {
    MeasureClockRateAside();
  }
  cli::process::StartHeapSnapshotThread();
  if (argc > 0 && argv[0][0] != '\0') absl::InitializeSymbolizer(argv[0]);
  MaybeInstallTerminateHandler();
  ::signal(SIGPIPE, SIG_IGN);
  spdlog::flush_on(spdlog::level::err);
  try {
    // The context is gone before an escaped error is printed.
    return Run(argc, argv, scan);
  } catch (const std::exception& e) {
    const std::vector<std::string> args(argv, argv + argc);
    // Under --output=json standard output carries the error's document and
    // standard error its line, as for a command that fails later.
    const bool json = cli::EarlyJsonOutput(args);
    std::FILE* const out = json ? stderr : stdout;
    // Styled only where styled lines would be: not into a file or a pipe.
    const int color = cli::EarlyColor(args, out) ? 1 : 0;
    if (json) {
      std::fputs(
          (cli::sentry::ExceptionToUserOutput(true, std::nullopt, e, {}, {}) +
           "\n")
              .c_str(),
          stdout);
      std::fflush(stdout);
    }
    if (const std::optional<std::string> full = cli::DiskFullText(e)) {
      torvy::base::PrintError(out, color, "{}", *full);
      return 1;
    }
    const std::string text =
        cli::sentry::ExceptionToUserOutput(false, std::nullopt, e, {}, {});
    torvy::base::PrintError(out, color, "{}", text);
    // The user's situation (a setting to change), not the program's fault.
    if (dynamic_cast<const torvy::base::SituationException*>(&e) != nullptr) {
      return 1;
    }
    return cli::sentry::kEscapedExceptionExitCode;
  }
}
