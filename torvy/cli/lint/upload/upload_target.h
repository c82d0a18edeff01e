// Where an upload of check results goes: the backend's id of the
// repository, found or created through the repository service, with the
// commit and the client every later upload step uses.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/upload/check_upload_options.h"

namespace torvy::cli::clients {
class EdgeClient;
}  // namespace torvy::cli::clients

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::source_control {
class SourceControl;
}  // namespace torvy::cli::source_control

namespace torvy::cli::lint {

struct UploadTarget {
  // The options, with `commit` filled.
  CheckUploadOptions options;
  // The backend's id of the repository.
  std::string repo_id;
  // Owner and name on the code host.
  std::string owner;
  std::string name;
  // The code host's kind; 1 is GitHub, the only one.
  int provider = 1;
  base::AbsolutePath repo_root;
  std::shared_ptr<clients::EdgeClient> client;
};

// GetOrCreateRepo()
//
// Nothing without `options`. Otherwise fills `options->commit` with HEAD,
// looks the repository up by its remote on the code host and creates it
// when the backend does not know it (the lookup's error is printed). Throws
// base::UserException outside a git repository, without HEAD, for a remote
// on another host (before any call) and when creating fails too.
std::optional<UploadTarget> GetOrCreateRepo(
    std::optional<CheckUploadOptions>& options, context::AppContext& context,
    const std::shared_ptr<source_control::SourceControl>& source_control);

// MakeCheckRunTarget()
//
// A lint session's upload target: the repository found or created as
// GetOrCreateRepo() does, with a backend client for the check-run status
// guard and the upload. Throws what GetOrCreateRepo() throws.
CheckRunTarget MakeCheckRunTarget(
    const UploadOptions& options, context::AppContext& app,
    source_control::SourceControl& source_control);

// InstallCheckRunUpload()
//
// Makes lint sessions with upload options build their target with
// MakeCheckRunTarget().
void InstallCheckRunUpload();

}  // namespace torvy::cli::lint
