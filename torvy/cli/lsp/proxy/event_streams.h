// Readers of the daemon's server streams that turn them into editor
// notifications: file changes ("$torvy/publishFileWatcherEvent", and a
// changed configuration wakes the lint loop), action notifications
// ("$torvy/publishNotification"), repository-scan progress
// ("$torvy/repoScanProgress"), and the available-upgrades stream read to its
// last message.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "torvy/cli/lsp/proxy/server_context.h"

namespace grpc {
class ClientContext;
class Status;
template <class R>
class ClientReaderInterface;
}  // namespace grpc

namespace torvy::cli::files::proto::v1 {
class WatchFilesResponse;
}  // namespace torvy::cli::files::proto::v1

namespace torvy::cli::actions::proto::v1 {
class GetNotificationsStreamResponse;
}  // namespace torvy::cli::actions::proto::v1

namespace torvy::cli::lint::proto::v1 {
class LintResponse;
}  // namespace torvy::cli::lint::proto::v1

namespace torvy::cli::upgrade::proto::v1 {
class GetAvailableUpgradesResponse;
}  // namespace torvy::cli::upgrade::proto::v1

namespace torvy::cli::lsp {

// {"modified": [...], "deleted": [...]}, both always present.
nlohmann::json FileWatcherEventParams(
    const files::proto::v1::WatchFilesResponse& response);

// {"notifications": [...]}: per notification only the fields that are set,
// and "commands" (each with "runFrom") always.
nlohmann::json NotificationsParams(
    const actions::proto::v1::GetNotificationsStreamResponse& response);

// HandleFileWatcherEvents()
//
// Reads the file-watch stream until it ends, then waits for the shutdown or
// for a daemon generation after `generation` (the stream's daemon was
// ended); either cancels `call`. Each message becomes a notification on
// "outbound_messages"; one with `config_updated` also fills
// "config_updated_event".
void HandleFileWatcherEvents(
    ServerContext& context, grpc::ClientContext& call,
    grpc::ClientReaderInterface<files::proto::v1::WatchFilesResponse>& reader,
    uint64_t generation = 0);

// HandleActions()
//
// The same for the actions service's notification stream; each batch waits
// for WaitForInitialized() before it is sent.
void HandleActions(
    ServerContext& context, grpc::ClientContext& call,
    grpc::ClientReaderInterface<
        actions::proto::v1::GetNotificationsStreamResponse>& reader,
    uint64_t generation = 0);

// The counts of one repository scan; each progress notification carries the
// running totals.
struct ScanCounters {
  uint32_t unformatted_files = 0;
  uint32_t security_issues = 0;
  uint32_t security_issues_with_autofix = 0;
  uint32_t other_issues = 0;
  uint32_t other_issues_with_autofix = 0;
  // The latest finished-job count.
  uint64_t finished_jobs = 0;
};

// ReadScanProgress()
//
// Reads a scan's lint stream to its end, counting into `counters` and
// sending "$torvy/repoScanProgress" to `outbound` for every message; returns
// the final status and the last message.
std::pair<grpc::Status, lint::proto::v1::LintResponse> ReadScanProgress(
    ScanCounters& counters, Channel<MessagePtr>& outbound,
    grpc::ClientContext& call,
    grpc::ClientReaderInterface<lint::proto::v1::LintResponse>& reader);

// ReadAvailableUpgrades()
//
// Reads the stream to its end, keeping the last message in `response`;
// throws (ExpectOkOrThrow) when the stream failed.
std::pair<grpc::Status, upgrade::proto::v1::GetAvailableUpgradesResponse>
ReadAvailableUpgrades(
    upgrade::proto::v1::GetAvailableUpgradesResponse& response,
    grpc::ClientContext& call,
    grpc::ClientReaderInterface<
        upgrade::proto::v1::GetAvailableUpgradesResponse>& reader);

}  // namespace torvy::cli::lsp
