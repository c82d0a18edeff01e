// What a command does after a check or fmt run that is not a plain CI run:
// refresh the git hooks and show the daemon's latest notifications. Neither
// ever fails the command.
#pragma once

#include <memory>

namespace grpc {
class Channel;
}  // namespace grpc

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::lint {

// TryGitHooksSync()
//
// Installs or refreshes the repository's git hook scripts; never throws.
void TryGitHooksSync(context::AppContext& context, bool quiet,
                     bool skip_development_builds);

// TryShowLatestNotifications()
//
// Prints the latest notifications of the daemon's actions service on
// `channel`; any failure is logged only.
void TryShowLatestNotifications(context::AppContext& context,
                                const std::shared_ptr<grpc::Channel>& channel);

}  // namespace torvy::cli::lint
