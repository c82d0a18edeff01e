/*
 * Fetches the latest uploaded lint output of a series in two stages: a gRPC call to the backend
 * names the run's commit and a storage address, then an HTTP download fetches the body from that
 * address. The repository lookup comes first, because it supplies the client, the repository id
 * and the options that the request is filled from. The results file is replaced before the commit
 * hash is printed, so a printed hash means the matching output is already in place. A series
 * without check runs ends early with success and leaves the results file as it was.
 */
#include "torvy/cli/lint/run/latest_raw_output.h"

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/net/curl_downloader.h"
#include "torvy/cli/clients/edge_client.h"
#include "torvy/cli/clients/rpc_error.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/upload/check_upload.h"
#include "torvy/cli/lint/upload/check_upload_options.h"
#include "torvy/cli/lint/upload/upload_target.h"

namespace torvy::cli::lint {
namespace {

namespace lro_check = services::check::proto::v1;

}  // namespace

int GetLatestRawOutput(context::AppContext& context,
                       const CheckUploadOptions& options,
                       const std::filesystem::path& results,
                       const base::EnvLookup& env) {
  // The lookup takes an optional that it can work on, so it gets a copy and the caller's const
  // options stay as they are.
  std::optional<CheckUploadOptions> copy = options;
  const std::optional<UploadTarget> target =
      GetOrCreateRepo(copy, context, context.GetSourceControl());

  lro_check::GetLatestRawCheckOutputRequest request;
  request.mutable_repo_id()->set_value(target->repo_id);
  // Series, commit and token come from the target's options, not from the caller's, so the request
  // agrees with what the lookup returned.
  request.set_series(target->options.series_name);
  request.mutable_commit_hash()->set_full(target->options.commit);
  grpc::ClientContext client_context;
  // Limits and metadata belong to the client context and must be set before the call starts.
  clients::BoundBackendCall(client_context);
  clients::AddApiTokenMetadata(context, client_context,
                               target->options.api_token);
  lro_check::GetLatestRawCheckOutputResponse response;
  const grpc::Status status =
      target->client->GetStub()->GetLatestRawCheckOutput(&client_context,
                                                         request, &response);
  if (!status.ok()) {
    // The detailed backend error is printed and flushed here because the exception below carries
    // just the general message.
    context.out.Write(clients::FormatRpcError(status, context.color));
    context.out.Flush();
    base::ThrowUserException("Failed to download latest raw check output");
  }
  if (!response.has_check_runs()) {
    context.out.Write("Starting a new series of check runs");
    context.out.Flush();
    return 0;
  }
  const std::string url = LocalObjectStorageAddress(response.s3_url(), env);
  spdlog::debug("Downloading the latest raw check output from {}",
                LoggableAddress(url));
  net::CurlDownloader downloader(url);
  net::HttpResponse answer;
  try {
    answer = downloader.GetWithHeaders(std::chrono::milliseconds(60000), true);
  } catch (const std::exception& e) {
    // The error text may quote the download address, so its query part is removed before the
    // message reaches the user.
    base::ThrowUserException("Failed to download latest raw check output: {}",
                             TextWithoutQuery(e.what(), url));
  }
  // Redirects are not followed: only a 2xx body is the raw output.
  if (answer.status < 200 || answer.status >= 300) {
    base::ThrowUserException(
        "Failed to download latest raw check output: HTTP {} from {}",
        answer.status, LoggableAddress(url));
  }
  // A later check reads this file as its upstream results: never leave it
  // torn.
  base::ReplaceFileContents(results, answer.body, 0644);
  // A response without a full hash prints nothing, yet the file has been replaced and the result
  // is still 0.
  context.out.Write(response.commit_hash().has_full()
                        ? response.commit_hash().full()
                        : std::string());
  context.out.Flush();
  return 0;
}

}  // namespace torvy::cli::lint
