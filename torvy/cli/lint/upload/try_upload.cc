/*
 * Sends the results of a lint run to the backend when the session has an upload target.
 * TryUploadLintResults() serializes the results, computes the landing state and hands both to one
 * of two paths. The legacy path puts everything into a single CreateCheckRun call; the presigned
 * path PUTs the issues and the raw output to two addresses and then registers their keys. Both
 * reach the backend through TuCall(), and a failed step throws, so the steps after it don't run.
 */
#include "torvy/cli/lint/upload/try_upload.h"

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "torvy/base/feature_flags.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/net/curl_downloader.h"
#include "torvy/cli/clients/edge_client.h"
#include "torvy/cli/config/user_config.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/lint/runner/hold_the_line_upstream.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/lint/upload/check_upload.h"
#include "torvy/cli/releases/release_lookup.h"
#include "torvy/services/proto/check/v1/check.pb.h"
#include "torvy/services/proto/check/v1/check_service.pb.h"

namespace torvy::cli::lint {
namespace {

namespace tu_check = services::check::proto::v1;

// One backend call of the upload: the token as metadata, the upload's bound
// (a call may carry the results themselves), no retry; a failure ends the
// upload.
template <typename Request, typename Response>
Response TuCall(const CheckRunTarget& target,
                grpc::Status (clients::EdgeClient::StubInterface::*method)(
                    grpc::ClientContext*, const Request&, Response*),
                const Request& request) {
  // A grpc::ClientContext serves a single call, so each TuCall() makes its own and sets the bound
  // and the token before the call starts.
  grpc::ClientContext call;
  clients::BoundBackendCall(call, clients::kBackendUploadTimeout);
  clients::AddApiTokenMetadata(target.edge_client->context(), call,
                               target.api_token);
  Response response;
  // Kept in a local shared pointer so that the stub lives until the call has returned.
  const std::shared_ptr<clients::EdgeClient::StubInterface> stub =
      target.edge_client->GetStub();
  // Throws for a failed status, so `response` is returned only after a successful call.
  LogUploadFailure(((*stub).*method)(&call, request, &response));
  return response;
}

// The PUT of one presigned address, whose query never reaches an error.
void TuPut(const std::string& url, const std::string& bytes) {
  // RethrowWithoutQuery() works on the exception being handled, hence the call from inside a
  // handler. It has to get the same `url` as Upload(), because only exact matches in the error
  // text are cut.
  try {
    net::Upload(url, bytes);
  } catch (...) {
    RethrowWithoutQuery(url);
  }
}

tu_check::Config TuConfig(const Runner& runner) {
  return MakeCheckConfig(*runner.session_context()->GetLintContext(),
                         [] { return GetLatestRelease(); });
}

void TuLegacyUpload(const Runner& runner, const CheckRunTarget& target,
                    const LandingState& state, const std::string& raw) {
  spdlog::debug("Uploading check run via legacy path");
  const tu_check::Config config = TuConfig(runner);
  // ConvertToProto() would refuse the provider as well, with a longer text; here it ends before a
  // request is built.
  if (target.provider != 1) {
    throw std::runtime_error("Unsupported provider specified");
  }
  tu_check::CreateCheckRunRequest request;
  request.set_replace(target.replace);
  tu_check::CheckRun* run = request.mutable_check_run();
  *run->mutable_config() = config;
  run->set_client_version(config.client().version());
  run->mutable_id()->set_value(config::RandomUuid());
  run->mutable_repo_id()->set_value(target.repo_id);
  run->set_series(target.series_name);
  run->mutable_commit_hash()->set_full(target.commit_hash);
  for (const tu_check::LinterConfig& linter : config.linters()) {
    // The request names the enabled linters twice: with their versions in the config and here as a
    // plain list.
    if (linter.enabled()) run->add_enabled_linters(linter.name());
  }
  tu_check::CheckIssuesUpload issues;
  ConvertToProto(state, base::AbsolutePath(target.repo_root), target.owner,
                 target.name, target.commit_hash, target.provider, &issues);
  // Swap takes the lists over without copying each record. `issues` is left with the run's empty
  // lists, so nothing may read it after these three lines.
  run->mutable_issues()->Swap(issues.mutable_issues());
  run->mutable_unformatted_files()->Swap(issues.mutable_unformatted_files());
  run->mutable_check_run_failures()->Swap(issues.mutable_check_run_failures());
  // The raw results travel inside the message on this path, where the presigned one sends only a
  // key for them.
  request.set_raw_output(raw);
  TuCall(target, &clients::EdgeClient::StubInterface::CreateCheckRun, request);
}

void TuPresignedUpload(const Runner& runner, const CheckRunTarget& target,
                       const LandingState& state, const std::string& raw,
                       const base::EnvLookup& env) {
  spdlog::debug("Uploading check run via S3 presigned URLs");
  tu_check::CreateCheckRunIssuesUploadUrlRequest issues_request;
  issues_request.mutable_repo_id()->set_value(target.repo_id);
  const tu_check::CreateCheckRunIssuesUploadUrlResponse issues_address =
      TuCall(target,
             &clients::EdgeClient::StubInterface::CreateCheckRunIssuesUploadUrl,
             issues_request);
  // From here on the rewritten address is the one used, for the log line, the PUT and its errors
  // alike.
  const std::string issues_url =
      LocalObjectStorageAddress(issues_address.upload_url(), env);
  spdlog::debug("Uploading check issues to S3 at {}",
                LoggableAddress(issues_url));
  tu_check::CheckIssuesUpload issues;
  ConvertToProto(state, base::AbsolutePath(target.repo_root), target.owner,
                 target.name, target.commit_hash, target.provider, &issues);
  std::string issue_bytes;
  // SerializeToString() reports failure only through its result; unchecked, incomplete bytes could
  // go to the PUT.
  if (!issues.SerializeToString(&issue_bytes)) {
    throw std::runtime_error("Failed to serialize the check issues");
  }
  TuPut(issues_url, issue_bytes);

  tu_check::CreateCheckRunRawUploadUrlRequest raw_request;
  raw_request.mutable_repo_id()->set_value(target.repo_id);
  const tu_check::CreateCheckRunRawUploadUrlResponse raw_address = TuCall(
      target, &clients::EdgeClient::StubInterface::CreateCheckRunRawUploadUrl,
      raw_request);
  const std::string raw_url =
      LocalObjectStorageAddress(raw_address.upload_url(), env);
  spdlog::debug("Uploading raw output to S3 at {}", LoggableAddress(raw_url));
  TuPut(raw_url, raw);

  tu_check::UpsertCheckRunUploadRequest request;
  // An upload the backend prepared keeps its id; otherwise the run gets a new random one.
  request.mutable_check_run_id()->set_value(
      target.upload_id ? *target.upload_id : config::RandomUuid());
  request.mutable_repo_id()->set_value(target.repo_id);
  request.set_issues_upload_key(issues_address.key());
  request.set_raw_upload_key(raw_address.key());
  request.set_series(target.series_name);
  request.mutable_commit_hash()->set_full(target.commit_hash);
  request.set_replace(target.replace);
  *request.mutable_config() = TuConfig(runner);
  // Comes last, after both PUTs have returned. If one of them throws, no run is registered with
  // the key of an object that was not stored.
  TuCall(target, &clients::EdgeClient::StubInterface::CreateCheckRunUpload,
         request);
}

}  // namespace

std::string TryUploadLintResults(const Runner& runner,
                                 const base::EnvLookup& env) {
  const SessionContext& session = *runner.session_context();
  // An unserializable record must fail the upload: empty bytes would read
  // back as "no upstream results".
  const std::string raw = SerializeHoldTheLineUpstream(
      session.source_control_, runner.current_results());
  // Written before the target is looked at, so the dump is made even when nothing is uploaded.
  if (session.options_.dump_factories_path) {
    spdlog::debug("Dumping lint session results to {}",
                  *session.options_.dump_factories_path);
    base::ReplaceFileContents(*session.options_.dump_factories_path, raw, 0644);
  }
  const LandingState state = runner.ComputeLandingState();
  // An empty string tells the caller that no upload was tried; failures are thrown instead.
  if (!session.check_run_target_) return "";
  const CheckRunTarget& target = *session.check_run_target_;
  if (target.edge_client == nullptr) {
    throw std::runtime_error("The upload target has no backend client");
  }
  spdlog::debug("Uploading lint session results ({} bytes)", raw.size());
  // Without a flag client, or when the flag falls back to its default of false, the legacy path is
  // taken.
  const bool presigned = runner.feature_flags() != nullptr &&
                         runner.feature_flags()->BoolVariation(
                             "enableCreateCheckRunUpload", false);
  if (presigned) {
    TuPresignedUpload(runner, target, state, raw, env);
  } else {
    TuLegacyUpload(runner, target, state, raw);
  }
  // Reached only when the chosen path has returned without throwing.
  return fmt::format("Upload succeeded (commit: {}, series: {})",
                     target.commit_hash, target.series_name);
}

}  // namespace torvy::cli::lint
