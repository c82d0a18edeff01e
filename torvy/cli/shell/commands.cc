/*
 * Connects the shell commands to the command line. SetupCli() only declares commands and options;
 * the work runs later in callbacks, once parsing is finished, and each callback stores its result
 * in the caller's exit code. `install` hands the downloads to the daemon, follows its stream of
 * progress, and then syncs the git hooks in this process. `shell detect` and `shell
 * completion-script` need no daemon connection of their own.
 */
#include "torvy/cli/shell/commands.h"

#include <fmt/color.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "torvy/base/cli/command.h"
#include "torvy/base/cli/visibility.h"
#include "torvy/base/console/console.h"
#include "torvy/cli/actions/hooks/git_hooks.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/daemon/proto/v1/service.grpc.pb.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/process/options.h"
#include "torvy/cli/shell/data/torvy_cli_shell_data.h"
#include "torvy/cli/shell/detect.h"
#include "torvy/cli/shell/exec.h"
#include "torvy/cli/telemetry/telemetry.h"
#include "torvy/cli/tui/progress_bar.h"

namespace torvy::cli::shell {
namespace {

namespace daemon_pb = daemon::proto::v1;

// Only NotDetected becomes exit code 1; other exceptions, such as a failing `ps`, pass to the
// caller. The label is printed after detection has succeeded, so a failure never leaves half a
// line.
int RunDetect(context::AppContext& context) {
  const ShellSet shells;
  std::FILE* out = context.out.stream();
  try {
    const Shell* shell = DetectShell(shells);
    std::fputs("Shell detected: ", out);
    base::PrintStyled(context.color, out, fmt::fg(fmt::terminal_color::yellow),
                      "{}\n", shell->name());
    return 0;
  } catch (const NotDetected&) {
    std::fputs("Unable to determine shell", out);
    return 1;
  }
}

int RunCompletionScript(context::AppContext& context) {
  // Written by size as raw bytes, so the script needs no terminating null and its percent signs
  // and braces are not read as a format. Standard output is meant for eval, so nothing but the
  // script and a newline may go there.
  std::fwrite(data::kCompletionBash.data(), 1, data::kCompletionBash.size(),
              stdout);
  std::fputs("\n", stdout);
  // Flushed before the telemetry call, so the shell's script does not wait in the buffer
  // meanwhile.
  std::fflush(stdout);
  telemetry::TrackEvent(context, "bash-complete", {});
  return 0;
}

int RunInstall(context::AppContext& context,
               const process::Options& daemon_options) {
  // A steady clock keeps the duration right when the system time is changed during a long install.
  const auto start = std::chrono::steady_clock::now();
  int exit_code = 0;
  // Checked before the daemon is contacted, so a missing config costs no connection. The function
  // still goes on to the telemetry event, with exit code 1.
  if (context.TryGetTorvyConfigPb() == nullptr) {
    base::PrintError(context.out.stream(), context.color,
                     "install requires a valid torvy config");
    exit_code = 1;
  } else {
    const process::DaemonConnection daemon =
        process::ConnectToDaemon(context, daemon_options);
    auto stub = daemon_pb::DaemonService::NewStub(daemon.channel);
    tui::ProgressBarProvider progress(1, "Installing",
                                      context.options.ci_progress,
                                      context.options.no_progress);
    // The call context must outlive the reader, which is why it is declared first and destroyed
    // last.
    grpc::ClientContext call;
    std::unique_ptr<grpc::ClientReader<daemon_pb::InstallResponse>> reader =
        stub->Install(&call, daemon_pb::InstallRequest());
    // The first parentheses build a consumer, the second run it on this call and its stream.
    progress.GrpcStatusStreamConsumer<daemon_pb::InstallResponse>(true)(
        &call, *reader);
    // The progress display has to stop before the hooks and the final line print, or their output
    // would mix.
    progress.WaitForStop();
    // The variable counts by its presence: even an empty value turns the build check off.
    const bool check_build =
        std::getenv("TORVY_SKIP_GITHOOK_BUILD_CHECK") == nullptr;
    actions::SyncGitHooks(context, /*quiet=*/false, check_build);
    base::PrintSuccess(context.out.stream(), context.color, "Done");
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Sent for both outcomes that reach this point; an exception from the install steps skips it.
  // Milliseconds are cut, not rounded, so 1.9999 s is sent as 1999.
  telemetry::TrackEvent(
      context, "install",
      {{"exit_code", static_cast<double>(exit_code)},
       {"duration_ms",
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed)
                .count())}});
  return exit_code;
}

}  // namespace

// The callbacks outlive this function. They hold `context` and `exit_code` by reference, so both
// must live until parsing has ended, while the option objects are shared and kept alive by the
// callbacks.
void SetupCli(context::AppContext& context, CLI::App& root_app, int& exit_code,
              std::shared_ptr<process::Options> daemon_options) {
  base::CliCommand root(root_app);
  // Parsing writes into this object through references held by the options, and the callback reads
  // it afterwards, so both sides need the same instance.
  auto exec_options = std::make_shared<ExecOptions>();
  base::CliCommand exec = root.add_subcommand(
      "exec", "execute command with environment of torvy runtimes");
  exec->add_option("-l,--linter", exec_options->linter,
                   "the linter whose env will be propagated");
  exec->add_flag("-v,--verbose", exec_options->verbose,
                 "output details about what's happening under the hood");
  exec->add_option("args", exec_options->args, "command to run");
  base::ApplyCliVisibility(exec, base::CliVisibility::kHidden);
  exec->final_callback([&context, &exit_code, exec_options] {
    exit_code = Exec(context, *exec_options);
  });

  base::CliCommand install = root.add_subcommand(
      "install", "download & install enabled runtimes/linters");
  base::ApplyCliVisibility(install, base::CliVisibility::kExtended);
  // The daemon options are read when the command runs, not now, so values set after registration
  // still count.
  install->final_callback([&context, &exit_code, daemon_options] {
    exit_code = RunInstall(context, *daemon_options);
  });

  base::CliCommand shell =
      root.add_subcommand("shell", "shell setup/integration");
  // Exactly one subcommand is required: plain `shell` is a usage error instead of a silent
  // success.
  shell->require_subcommand(1, 1);
  base::ApplyCliVisibility(shell, base::CliVisibility::kPreview);
  base::CliCommand detect =
      shell->add_subcommand("detect", "detect current default shell");
  base::ApplyCliVisibility(detect, base::CliVisibility::kHidden);
  detect->final_callback(
      [&context, &exit_code] { exit_code = RunDetect(context); });
  base::CliCommand completion = shell->add_subcommand(
      "completion-script",
      "Output shell completion script. Run as eval \"$(torvy shell "
      "completion-script)\"");
  base::ApplyCliVisibility(completion, base::CliVisibility::kPreview);
  completion->final_callback(
      [&context, &exit_code] { exit_code = RunCompletionScript(context); });
}

}  // namespace torvy::cli::shell
