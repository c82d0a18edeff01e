// The files a command lints: path arguments made relative to the
// repository root, and the queueing of a session's files by the options.
#pragma once

#include <filesystem>
#include <vector>

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::lint {

namespace proto::v1 {
class QueueResponse;
}  // namespace proto::v1

class Client;
struct ClientOptions;

// ResolveRepoPaths()
//
// Replaces each path by its path relative to the repository root. Throws
// OptionsValidator::ValidationError "'{}' does not exist", "'{}' is not
// in the repository" or "'{}' is in the git submodule ..." (the path as
// typed), and UserException when the
// repository is not set up. An empty list is accepted anywhere.
void ResolveRepoPaths(context::AppContext& context,
                      std::vector<std::filesystem::path>& paths);

// QueueFromOptions()
//
// Queues everything with `all`, else the changed files without `paths`,
// else the paths.
proto::v1::QueueResponse QueueFromOptions(Client& client,
                                          const ClientOptions& options);

}  // namespace torvy::cli::lint
