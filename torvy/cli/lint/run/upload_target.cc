/*
 * Turns upload options into an upload target: it records the HEAD commit, looks the repository up
 * at the service and creates it there if the lookup fails. The local checks come first, so a run
 * outside Git, without a commit or on another host ends before any request is sent. Both requests
 * go through one client, which is then handed on in the target.
 */
#include "torvy/cli/lint/run/upload_target.h"

#include <fmt/format.h>

#include <exception>
#include <grpcpp/client_context.h>

#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"
#include "torvy/cli/clients/edge_client.h"
#include "torvy/cli/clients/rpc_error.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/github/code_host.h"
#include "torvy/cli/source_control/source_control.h"

namespace torvy::cli::lint {
namespace {

namespace ut_repo = services::repo::proto::v1;

// Fills the lookup and the create request alike, so that both name the same repository.
void UtSetRepo(const source_control::RepoConfig& config,
               torvy::repo::proto::v1::Repo& repo) {
  repo.set_host(config.host);
  repo.set_owner(config.owner);
  repo.set_name(config.name);
}

}  // namespace

// Without options this returns nullopt before source control is looked at, so a run that uploads
// nothing needs no repository. Otherwise it returns a target or throws a UserException.
std::optional<UploadTarget> GetOrCreateRepo(
    std::optional<CheckUploadOptions>& options, context::AppContext& context,
    const std::shared_ptr<source_control::SourceControl>& source_control) {
  if (!options) return std::nullopt;
  if (!source_control) {
    base::ThrowUserException("Must be in a Git repository to upload.");
  }
  const source_control::RepoConfig config = source_control->GetRepoConfig();
  std::unique_ptr<source_control::Commit> head;
  // GetHeadCommit may throw or return null; both end in the one message below, which is thrown
  // outside the try so that the catch can't swallow it.
  try {
    head = source_control->GetHeadCommit();
  } catch (const std::exception&) {
    head.reset();
  }
  if (!head) base::ThrowUserException("Failed to resolve HEAD to a commit.");
  // Written through the reference, so the caller sees the commit too. It must precede the copy of
  // the options into the target.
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
  clients::AddApiTokenMetadata(context, lookup_context, options->api_token);
  const grpc::Status lookup_status =
      client->GetStub()->LookupRepo(&lookup_context, lookup, &found);

  std::string repo_id;
  // A failed lookup leads to a create whatever its status code, and its error is printed even if
  // the create then succeeds.
  if (lookup_status.ok()) {
    repo_id = found.repo().id().value();
  } else {
    context.out.Write(clients::FormatRpcError(lookup_status, context.color));
    ut_repo::CreateRepoRequest create;
    UtSetRepo(config, *create.mutable_repo());
    ut_repo::CreateRepoResponse created;
    // A gRPC ClientContext serves a single call, so the create needs its own, with the token added
    // again.
    grpc::ClientContext create_context;
    clients::AddApiTokenMetadata(context, create_context, options->api_token);
    const grpc::Status create_status =
        client->GetStub()->CreateRepo(&create_context, create, &created);
    if (!create_status.ok()) {
      context.out.Write(clients::FormatRpcError(create_status, context.color));
      base::ThrowUserException(
          "Upload Failed (could not create repo). Verify that the token "
          "passed to --token is correct.\n");
    }
    repo_id = created.repo().id().value();
  }
  context.out.Flush();
  return UploadTarget{.options = *options,
                      .repo_id = std::move(repo_id),
                      .owner = config.owner,
                      .name = config.name,
                      .provider = 1,
                      .repo_root = source_control->root(),
                      .client = std::move(client)};
}

}  // namespace torvy::cli::lint
