// The spine of `check` and `fmt` between their command callbacks and the
// check modes: option fix-ups and pre-push input (CommonCallback), one check
// run against the daemon (Run) and its timing and usage event
// (RunTrackedCheck).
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

}  // namespace torvy::cli::lint
