// `lsp-proxy` (hidden): a language server for editors on standard input and
// output that forwards the work to the repository's daemon.
#include "torvy/base/cli/command.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>

#include "torvy/base/cli/visibility.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lsp/log.h"
#include "torvy/cli/lsp/proxy/daemon_clients.h"
#include "torvy/cli/lsp/proxy/server.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/process/options.h"

namespace torvy::cli::lsp {
namespace {

constexpr std::chrono::seconds kDaemonShutdownLimit{5};

// Returns the exit code.
int Run(context::AppContext& context, const ServerOptions& options) {
  // No monitoring requirement, and the daemon may be started.
  const process::DaemonConnection daemon =
      process::ConnectToDaemon(context, process::Options());
  // The daemon sees one lint session of the proxy for the whole run.
  DaemonClients clients(context, daemon.channel, options);
  bool exit_without_shutdown = false;
  {
    EditorInput buffer(STDIN_FILENO);
    std::istream input(&buffer);
    Server server(context, input, EditorOutput(), &buffer);
    server.Serve(daemon.channel, options);
    exit_without_shutdown = server.exit_without_shutdown();
  }
  if (daemon.origin == process::DaemonOrigin::kStarted && context.paths) {
    const bool stopped = process::SendShutdownRequest(
        *context.paths,
        std::chrono::steady_clock::now() + kDaemonShutdownLimit);
    LSP_LOG(debug, "Shutting down daemon finished: {}", stopped);
  }
  // The protocol's code for an `exit` that came without a `shutdown`.
  return exit_without_shutdown ? 1 : 0;
}

}  // namespace

void SetupCli(context::AppContext& context, CLI::App& root_app,
              int& exit_code) {
  base::CliCommand root(root_app);
  struct Holder {
    uint64_t jobs = 0;
    base::CliOption jobs_option;
  };
  auto holder = std::make_shared<Holder>();
  base::CliCommand command =
      root.add_subcommand("lsp-proxy", "start lsp proxy server");
  holder->jobs_option =
      command
          ->add_option("-j,--jobs", holder->jobs,
                       "number of concurrent jobs (does not affect background "
                       "linting)")
          ->check_range(1, 4294967295);
  base::ApplyCliVisibility(command, base::CliVisibility::kHidden);
  // Editors start it; no help listing shows it, at any level.
  command->group("");
  command->callback([&context, holder, &exit_code] {
    ServerOptions options;
    if (holder->jobs_option->count() > 0) {
      options.jobs = static_cast<uint32_t>(holder->jobs);
    }
    exit_code = Run(context, options);
  });
}

}  // namespace torvy::cli::lsp
