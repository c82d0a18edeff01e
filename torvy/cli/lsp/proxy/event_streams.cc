/*
 * Drains the daemon's server streams on the calling thread and turns their messages into JSON
 * notifications for the editor. The two long-lived streams share a watch loop, which pairs the
 * blocking reads with a helper task that cancels the call. The scan and upgrade readers have no
 * such helper: they read to the end of the stream and hand back its status. Sending to a full
 * channel blocks, so a slow consumer also slows the reading of the stream.
 */
#include "torvy/cli/lsp/proxy/event_streams.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "torvy/base/grpc/expect_ok.h"
#include "torvy/cli/actions/proto/v1/service.pb.h"
#include "torvy/cli/files/proto/v1/service.pb.h"
#include "torvy/cli/lint/proto/v1/service.pb.h"
#include "torvy/cli/lsp/json_rpc.h"
#include "torvy/cli/lsp/log.h"
#include "torvy/cli/lsp/records.h"
#include "torvy/cli/upgrade/proto/v1/service.pb.h"

namespace torvy::cli::lsp {
namespace {

using json = nlohmann::json;

// How often the helper task looks for a failed handler or a replaced daemon, and so roughly the
// longest delay before it notices either.
constexpr std::chrono::milliseconds kStreamCancelPoll{200};

// Reads the stream through `handle` and returns only at shutdown or once
// its daemon was replaced (the generation moved past `generation`): a
// stream lost otherwise is not reopened.
template <typename Response, typename Handle>
void WatchStream(ServerContext& context, uint64_t generation,
                 grpc::ClientContext& call,
                 grpc::ClientReaderInterface<Response>& reader,
                 Handle&& handle) {
  // Set when a handler fails, so that the failure reaches the worker
  // wrapper now rather than at a shutdown that it alone would cause.
  std::atomic<bool> abandoned{false};
  // `Read` blocks, so the cancelling has to come from another thread. `TryCancel` makes a pending
  // `Read` return false, which ends the loop below. The task uses references to locals and
  // parameters, so it must finish before this function returns.
  std::future<void> cancel = std::async(std::launch::async, [&] {
    while (!context.WaitForShutdown(std::chrono::steady_clock::now() +
                                    kStreamCancelPoll)) {
      // Any difference in generation ends the watch, not only a higher number.
      if (abandoned || context.daemon_generation() != generation) break;
    }
    call.TryCancel();
  });
  try {
    Response response;
    while (reader.Read(&response)) handle(response);
    // Not looked at: the daemon's loss is the monitor's to see.
    std::ignore = reader.Finish();
  } catch (...) {
    // Must be set before the exception leaves: unwinding destroys `cancel`, and the destructor of
    // a `std::async` future waits for its task. Without the flag, the exception would be held up
    // until shutdown or a new daemon generation.
    abandoned = true;
    throw;
  }
  // After an ordinary end of stream the worker stays here until shutdown or a new generation,
  // instead of returning early.
  cancel.wait();
}

// Going through a vector makes an empty field `[]`; a default-constructed `json` would be `null`.
json Strings(const google::protobuf::RepeatedPtrField<std::string>& values) {
  return json(std::vector<std::string>(values.begin(), values.end()));
}

}  // namespace

json FileWatcherEventParams(
    const files::proto::v1::WatchFilesResponse& response) {
  return {{"modified", Strings(response.modified())},
          {"deleted", Strings(response.deleted())}};
}

json NotificationsParams(
    const actions::proto::v1::GetNotificationsStreamResponse& response) {
  // Starts as an explicit array, so that a batch without notifications still gives `[]`.
  json notifications = json::array();
  for (const auto& notification : response.notifications()) {
    json commands = json::array();
    for (const auto& command : notification.commands()) {
      json entry = {{"runFrom", Strings(command.run_from())}};
      // Presence decides, not content: a field set to an empty string is still sent, an unset one
      // is left out.
      if (command.has_run()) entry["run"] = command.run();
      if (command.has_title()) entry["title"] = command.title();
      commands.push_back(std::move(entry));
    }
    json entry = {{"commands", std::move(commands)}};
    if (notification.has_id()) entry["id"] = notification.id();
    if (notification.has_title()) entry["title"] = notification.title();
    if (notification.has_rendered()) {
      entry["rendered"] = notification.rendered();
    }
    if (notification.has_icon()) entry["icon"] = notification.icon();
    if (notification.has_message()) entry["message"] = notification.message();
    notifications.push_back(std::move(entry));
  }
  return {{"notifications", std::move(notifications)}};
}

void HandleFileWatcherEvents(
    ServerContext& context, grpc::ClientContext& call,
    grpc::ClientReaderInterface<files::proto::v1::WatchFilesResponse>& reader,
    uint64_t generation) {
  WatchStream(
      context, generation, call, reader,
      [&](const files::proto::v1::WatchFilesResponse& response) {
        // Signalled before the notification is sent, so a full outbound channel cannot delay the
        // configuration change.
        if (response.config_updated()) {
          context.config_updated_event.TrySend(true);
        }
        context.outbound_messages.TrySend(std::make_shared<Message>(
            MakeNotification({.method = "$torvy/publishFileWatcherEvent",
                              .params = FileWatcherEventParams(response)})));
      });
}

void HandleActions(
    ServerContext& context, grpc::ClientContext& call,
    grpc::ClientReaderInterface<
        actions::proto::v1::GetNotificationsStreamResponse>& reader,
    uint64_t generation) {
  WatchStream(
      context, generation, call, reader,
      [&](const actions::proto::v1::GetNotificationsStreamResponse& batch) {
        LSP_LOG(debug, "Read a batch of notifications");
        json params = NotificationsParams(batch);
        // Blocks this stream's reader, so later batches are not read until the editor is
        // initialised. The batch in hand is kept and sent afterwards.
        context.WaitForInitialized();
        context.outbound_messages.TrySend(std::make_shared<Message>(
            MakeNotification({.method = "$torvy/publishNotification",
                              .params = std::move(params)})));
      });
}

// Counts are added message by message, while the job figures are taken as they come: messages with
// 3 and 2 unformatted files and finished counts 4 and 9 leave 5 unformatted files and 9 finished
// jobs. The counters are not reset here, so the caller passes fresh ones for a new scan.
std::pair<grpc::Status, lint::proto::v1::LintResponse> ReadScanProgress(
    ScanCounters& counters, Channel<MessagePtr>& outbound,
    grpc::ClientContext& /*call*/,
    grpc::ClientReaderInterface<lint::proto::v1::LintResponse>& reader) {
  lint::proto::v1::LintResponse response;
  lint::proto::v1::LintResponse last;
  while (reader.Read(&response)) {
    const auto& state = response.incremental_landing_state();
    counters.unformatted_files += state.unformatted_files_size();
    for (const auto& issue : state.issues()) {
      // One autofix option is enough, and several still count the issue once. The autofix counts
      // are subsets of the issue counts, not additions to them.
      const bool autofix = issue.autofix_options_size() > 0;
      if (issue.is_security()) {
        ++counters.security_issues;
        if (autofix) ++counters.security_issues_with_autofix;
      } else {
        ++counters.other_issues;
        if (autofix) ++counters.other_issues_with_autofix;
      }
    }
    counters.finished_jobs = response.status().finished();
    const RepoScanProgress progress{
        .totalJobs = static_cast<int32_t>(response.status().total()),
        .finishedJobs = static_cast<int32_t>(response.status().finished()),
        .unformattedFiles = static_cast<int32_t>(counters.unformatted_files),
        .securityIssues = static_cast<int32_t>(counters.security_issues),
        .securityIssuesWithPatchAvailable =
            static_cast<int32_t>(counters.security_issues_with_autofix),
        .codeQualityIssues = static_cast<int32_t>(counters.other_issues)};
    outbound.TrySend(std::make_shared<Message>(
        MakeNotification({.method = "$torvy/repoScanProgress",
                          .params = json{{"progress", progress}}})));
    // Copied because the next `Read` reuses `response`. If the stream ends without a message,
    // `last` stays a default one.
    last = response;
  }
  // A failed stream is reported through the returned status, not thrown, so the caller must check
  // it; the counters keep what was read before the failure.
  grpc::Status status = reader.Finish();
  return {std::move(status), std::move(last)};
}

std::pair<grpc::Status, upgrade::proto::v1::GetAvailableUpgradesResponse>
ReadAvailableUpgrades(
    upgrade::proto::v1::GetAvailableUpgradesResponse& response,
    grpc::ClientContext& /*call*/,
    grpc::ClientReaderInterface<
        upgrade::proto::v1::GetAvailableUpgradesResponse>& reader) {
  // Reads into a separate message, so `response` changes only after a successful read. With an
  // empty stream it keeps what the caller passed in.
  upgrade::proto::v1::GetAvailableUpgradesResponse next;
  while (reader.Read(&next)) response = next;
  grpc::Status status = reader.Finish();
  // Throws after `response` was updated, so the caller's object may hold a message even when the
  // stream failed.
  base::ExpectOkOrThrow(status);
  return {std::move(status), response};
}

}  // namespace torvy::cli::lsp
