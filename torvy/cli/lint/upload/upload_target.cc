/*
 * Turns a lint session's upload options into a concrete target. GetOrCreateRepo() first checks the
 * local repository, then asks the backend for its id and falls back to creating it, with one
 * client used for both calls. MakeCheckRunTarget() wraps that result for a lint session and lets
 * the check-run status query share the same client; InstallCheckRunUpload() registers it as the
 * maker and has to run before a session that should upload.
 */
#include "torvy/cli/lint/upload/upload_target.h"

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include <exception>

#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"
#include "torvy/cli/clients/edge_client.h"
#include "torvy/cli/clients/rpc_error.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/github/code_host.h"
#include "torvy/cli/source_control/source_control.h"
#include "torvy/services/proto/check/v1/check_service.pb.h"

namespace torvy::cli::lint {
namespace {

namespace ut_repo = services::repo::proto::v1;
namespace ut_check = services::check::proto::v1;

// Asks the backend whether the commit's check run already exists.
class UtCheckRunClient final : public CheckRunClient {
 public:
  // Holds the app by reference, so the app has to outlive this client; the backend client is
  // shared with the target.
  UtCheckRunClient(context::AppContext& app,
                   std::shared_ptr<clients::EdgeClient> client)
      : app_(app), client_(std::move(client)) {}

  int32_t GetCheckRunStatus(const std::string& repo_id,
                            const std::string& commit_hash,
                            const std::string& api_token) override {
    ut_check::GetCheckRunStatusRequest request;
    request.mutable_repo_id()->set_value(repo_id);
    request.mutable_commit_hash()->set_full(commit_hash);
    // A gRPC client context serves a single call, and its limits and metadata have to be set
    // before the call starts. Each call in this code therefore gets its own.
    grpc::ClientContext call;
    clients::BoundBackendCall(call);
    clients::AddApiTokenMetadata(app_, call, api_token);
    ut_check::GetCheckRunStatusResponse response;
    const grpc::Status status =
        client_->GetStub()->GetCheckRunStatus(&call, request, &response);
    // A failed call knows of no check run: the session goes on.
    return status.ok() ? response.status() : 0;
  }

 private:
  context::AppContext& app_;
  std::shared_ptr<clients::EdgeClient> client_;
};

// Used for both the lookup and the creation, so that the two requests describe the repository
// identically.
void UtSetRepo(const source_control::RepoConfig& config,
               torvy::repo::proto::v1::Repo& repo) {
  repo.set_host(config.host);
  repo.set_owner(config.owner);
  repo.set_name(config.name);
}

}  // namespace

// Checks that need no backend come first, so a session that cannot upload fails before a client is
// built. `options` is changed in place: the commit is already filled in when the host check
// throws.
std::optional<UploadTarget> GetOrCreateRepo(
    std::optional<CheckUploadOptions>& options, context::AppContext& context,
    const std::shared_ptr<source_control::SourceControl>& source_control) {
  if (!options) return std::nullopt;
  if (!source_control) {
    base::ThrowUserException("Must be in a Git repository to upload.");
  }
  const source_control::RepoConfig config = source_control->GetRepoConfig();
  std::unique_ptr<source_control::Commit> head;
  // A thrown error and a null commit are treated alike, so the user sees the same message for
  // both.
  try {
    head = source_control->GetHeadCommit();
  } catch (const std::exception&) {
    head.reset();
  }
  if (!head) base::ThrowUserException("Failed to resolve HEAD to a commit.");
  options->commit = head->GetSha();
  if (config.host != github::WebDomain()) {
    base::ThrowUserException("Uploads are only supported with github\n");
  }

  auto client = std::make_shared<clients::EdgeClient>(context);
  ut_repo::LookupRepoRequest lookup;
  lookup.set_repo_url(fmt::format("https://{}/{}/{}.git", config.host,
                                  config.owner, config.name));
  UtSetRepo(config, *lookup.mutable_repo());
  lookup.set_include_unconnected(true);
  ut_repo::LookupRepoResponse found;
  grpc::ClientContext lookup_context;
  clients::BoundBackendCall(lookup_context);
  clients::AddApiTokenMetadata(context, lookup_context, options->api_token);
  const grpc::Status lookup_status =
      client->GetStub()->LookupRepo(&lookup_context, lookup, &found);

  std::string repo_id;
  // Any status other than OK leads to the creation, and the lookup's error is printed even if the
  // creation then succeeds.
  if (lookup_status.ok()) {
    repo_id = found.repo().id().value();
  } else {
    context.out.Write(clients::FormatRpcError(lookup_status, context.color));
    ut_repo::CreateRepoRequest create;
    UtSetRepo(config, *create.mutable_repo());
    ut_repo::CreateRepoResponse created;
    grpc::ClientContext create_context;
    clients::BoundBackendCall(create_context);
    clients::AddApiTokenMetadata(context, create_context, options->api_token);
    const grpc::Status create_status =
        client->GetStub()->CreateRepo(&create_context, create, &created);
    if (!create_status.ok()) {
      // The backend's own error is printed first because the exception carries a fixed text
      // without the status.
      context.out.Write(clients::FormatRpcError(create_status, context.color));
      base::ThrowUserException(
          "Upload Failed (could not create repo). Verify that the token "
          "passed to --token is correct.\n");
    }
    repo_id = created.repo().id().value();
  }
  context.out.Flush();
  // The options are copied, since the caller keeps its own. The provider can be fixed at 1 because
  // the host check above has let only GitHub's domain through.
  return UploadTarget{.options = *options,
                      .repo_id = std::move(repo_id),
                      .owner = config.owner,
                      .name = config.name,
                      .provider = 1,
                      .repo_root = source_control->root(),
                      .client = std::move(client)};
}

CheckRunTarget MakeCheckRunTarget(const UploadOptions& options,
                                  context::AppContext& app,
                                  source_control::SourceControl&) {
  // The optional is always filled here, and GetOrCreateRepo() returns nothing just for empty
  // options, so `target` can be dereferenced below without a check. The commit starts empty and is
  // filled by that call.
  std::optional<CheckUploadOptions> upload =
      CheckUploadOptions{.api_token = options.api_token,
                         .series_name = options.series_name,
                         .upload_id = options.upload_id,
                         .replace = options.replace,
                         .commit = {}};
  // The source control comes from the app because GetOrCreateRepo() needs a shared pointer, while
  // the unnamed parameter is a plain reference.
  std::optional<UploadTarget> target =
      GetOrCreateRepo(upload, app, app.GetSourceControl());
  return CheckRunTarget{
      .api_token = options.api_token,
      .replace = options.replace,
      .commit_hash = target->options.commit,
      .repo_id = target->repo_id,
      .client = std::make_shared<UtCheckRunClient>(app, target->client),
      .series_name = options.series_name,
      .upload_id = options.upload_id,
      .owner = target->owner,
      .name = target->name,
      .provider = target->provider,
      .repo_root = target->repo_root.path(),
      .edge_client = target->client};
}

void InstallCheckRunUpload() { SetCheckRunTargetMaker(MakeCheckRunTarget); }

}  // namespace torvy::cli::lint
