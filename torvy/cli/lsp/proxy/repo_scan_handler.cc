/*
 * Runs a lint of the whole repository through the daemon and tells the editor about it in
 * notifications put on the server's outbound channel. A scan first announces its start, then
 * counts files through one set of daemon clients, and lints through a second one while progress is
 * read from the response stream. The closing summary is built from the landing state, which is
 * fetched once the stream has been read. A failure of a daemon call leaves DoRepoScan() as an
 * exception, so the end notification is then not sent.
 */
#include "torvy/cli/lsp/proxy/repo_scan_handler.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "torvy/cli/lint/client/client.h"
#include "torvy/cli/lint/client/client_stub.h"
#include "torvy/cli/lint/proto/v1/service.pb.h"
#include "torvy/cli/lsp/json_rpc.h"
#include "torvy/cli/lsp/log.h"
#include "torvy/cli/lsp/proxy/daemon_clients.h"
#include "torvy/cli/lsp/proxy/event_streams.h"
#include "torvy/cli/lsp/proxy/server_context.h"
#include "torvy/cli/lsp/records.h"

namespace torvy::cli::lsp {
namespace {

using nlohmann::json;

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Send(ServerContext& server, std::string method, json params) {
  server.outbound_messages.TrySend(std::make_shared<Message>(MakeNotification(
      {.method = std::move(method), .params = std::move(params)})));
}

}  // namespace

InitStats MakeInitStats(
    const absl::flat_hash_map<std::string, std::map<std::string, uint64_t>>&
        counts) {
  // Largest count for a file type over the linters, while `sum` takes in every count that is not
  // 0. With shell 10 from one linter and shell 7 and c 2 from another, shell is kept as 10 but the
  // sum is 19.
  absl::flat_hash_map<std::string, uint64_t> by_type;
  uint64_t sum = 0;
  uint64_t all = 0;
  for (const auto& [linter, types] : counts) {
    for (const auto& [type, count] : types) {
      // "ALL" is a total and not a file type, so it is neither listed nor added to the sum.
      if (type == "ALL") {
        all = count;
        continue;
      }
      if (count == 0) continue;
      sum += count;
      uint64_t& kept = by_type[type];
      kept = std::max(kept, count);
    }
  }
  InitStats stats{.fileStats = {}, .totalFiles = all != 0 ? all : sum};
  for (const auto& [type, count] : by_type) {
    stats.fileStats.push_back({.fileType = type, .fileCount = count});
  }
  return stats;
}

RepoScanHandler::RepoScanHandler(std::shared_ptr<ServerContext> server,
                                 std::shared_ptr<LanguageServerState> state)
    : server_(std::move(server)), state_(std::move(state)) {}

void RepoScanHandler::DoRepoScan() {
  started_ = true;
  ServerContext& server = *server_;
  // The timestamp is taken before the wait, so it gives the time the scan began and not the time
  // the notification could be sent.
  json start = {{"timestamp", NowMillis()}};
  server.WaitForInitialized();
  Send(server, "$torvy/repoScanStart", std::move(start));

  {
    // The scope lets go of the counting clients before the linting ones are asked for.
    std::shared_ptr<DaemonClients> counting = server.GetDaemonClients();
    std::ignore = counting->lint().QueueEverything();
    const InitStats stats = MakeInitStats(counting->lint().CheckList());
    json file_stats = json::array();
    for (const FileTypeCount& entry : stats.fileStats) {
      file_stats.push_back(
          {{"fileType", entry.fileType}, {"fileCount", entry.fileCount}});
    }
    Send(server, "$torvy/initStats",
         {{"fileStats", std::move(file_stats)},
          {"totalFiles", stats.totalFiles}});
  }

  std::shared_ptr<DaemonClients> clients = server.GetDaemonClients();
  lint::Client& lint = clients->lint();
  std::ignore = lint.QueueEverything();
  ScanCounters counters;
  counters.finished_jobs = 1;
  {
    std::unique_ptr<grpc::ClientContext> call = lint.MakeContext();
    lint::proto::v1::LintRequest request;
    request.set_session_id(lint.session_id());
    std::unique_ptr<grpc::ClientReaderInterface<lint::proto::v1::LintResponse>>
        reader = lint::GetStub(lint).Lint(call.get(), request);
    // The stream's status is not checked: the landing state tells what was
    // done.
    std::ignore =
        ReadScanProgress(counters, server.outbound_messages, *call, *reader);
  }

  // Read only after the stream has ended, since the figures below describe the finished run.
  const lint::proto::v1::LandingState landing = lint.GetLandingState();
  // Total and finished jobs come from the same counter, so the last report shows the scan as
  // complete.
  RepoScanProgress progress{
      .totalJobs = static_cast<int32_t>(counters.finished_jobs),
      .finishedJobs = static_cast<int32_t>(counters.finished_jobs),
      .unformattedFiles = landing.unformatted_files_size(),
      .securityIssues = 0,
      .securityIssuesWithPatchAvailable = 0,
      .codeQualityIssues = 0};
  for (const auto& issue : landing.issues()) {
    // Security issues with a patch are a subset: one security issue with an autofix raises both
    // counters, and any other issue raises only the code quality one.
    if (issue.is_security()) {
      ++progress.securityIssues;
      if (issue.autofix_options_size() > 0) {
        ++progress.securityIssuesWithPatchAvailable;
      }
    } else {
      ++progress.codeQualityIssues;
    }
  }
  LSP_LOG(info, "Finished repo scan");
  json end = {
      {"timestamp", NowMillis()}, {"commitHash", ""}, {"progress", progress}};
  LSP_LOG(info, "Sending repo scan end");
  Send(server, "$torvy/repoScanEnd", std::move(end));
}

}  // namespace torvy::cli::lsp
