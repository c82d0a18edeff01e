// The spine of `check` and `fmt` between their command callbacks and the
// check modes: option fix-ups and pre-push input (CommonCallback), one check
// run against the daemon (Run) and its timing and usage event
// (RunTrackedCheck), and the run that outlives a lost daemon
// (RunCheckOnDaemon).
#pragma once

#include <memory>
#include <optional>

namespace grpc {
class Channel;
}  // namespace grpc

namespace torvy::base {
class CliCommand;
}  // namespace torvy::base

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::process {
struct DaemonConnection;
struct Options;
}  // namespace torvy::cli::process

namespace torvy::cli::lint {

struct ClientOptions;
struct LandingState;

// CommonCallback()
//
// Loads the repository's configuration, throwing what loading it throws,
// then adjusts `options` of the parsed `command` for CI mode, verbosity,
// sampling and a pre-push hook's input. An exit code ends the command with
// it (nothing to check for this push); empty means the check goes on.
std::optional<int> CommonCallback(context::AppContext& context,
                                  ClientOptions& options,
                                  base::CliCommand command);

// Run()
//
// One check run on the daemon of `channel`: skipped (0) during a merge,
// rebase or revert; otherwise opens a session, queues the files and hands
// over to the analyze, CI or user mode. Fills `landing_state` in the user
// and CI modes; returns the exit code.
int Run(context::AppContext& context, ClientOptions& options,
        std::shared_ptr<grpc::Channel> channel, LandingState& landing_state);

// RunTrackedCheck()
//
// Run() timed and reported as the usage event "check" or "fmt"; returns
// Run()'s exit code.
int RunTrackedCheck(context::AppContext& context, ClientOptions& options,
                    std::shared_ptr<grpc::Channel> channel);

// RunCheckOnDaemon()
//
// RunTrackedCheck() on `daemon` while a process::DaemonWatch looks that the
// daemon still answers. A daemon that dies or stops answering under the run
// is said and replaced, and the run starts once more, from `options` as they
// were, on the new daemon; `daemon` is then the new one. A CI run, which
// stops its daemon as it ends, is not run again.
int RunCheckOnDaemon(context::AppContext& context, ClientOptions& options,
                     const process::Options& daemon_options,
                     process::DaemonConnection& daemon);

}  // namespace torvy::cli::lint
