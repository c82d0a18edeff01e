// The calls that commands make to the daemon's upgrade service: open the
// stream of available upgrades, apply a chosen set, or do the first behind
// a progress display and return what was found.
//
// Example:
//   auto options = std::make_shared<ClientUpgradeOptions>();
//   options->scopes = {"cli", "check"};
//   upgrade::proto::v1::UpgradeResult found = QueryAvailableUpgrades(
//       context, options, daemon_options, "Checking for upgrades");
//
// This header includes the generated service because the stub is a class
// nested in it, which cannot be declared ahead.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "torvy/cli/upgrade/client/upgrade_options.h"
#include "torvy/cli/upgrade/proto/v1/service.grpc.pb.h"

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::process {
struct Options;
}  // namespace torvy::cli::process

namespace torvy::cli {

// Reads the stream of available upgrades to its end. The callers bind the
// response object they read the outcome from (the progress display's
// GrpcStatusStreamReader, base::DefaultResponseReader).
using UpgradeStreamConsumer = std::function<
    std::pair<grpc::Status, upgrade::proto::v1::GetAvailableUpgradesResponse>(
        grpc::ClientContext*,
        grpc::ClientReaderInterface<
            upgrade::proto::v1::GetAvailableUpgradesResponse>&)>;

// MakeAvailableUpgradesRequest()
//
// The request for `options`: an upgrade flag per kind named exactly in
// `scopes` (every kind for empty `scopes`), the passed-through switches,
// `apply_to` only when present, and the four name lists.
upgrade::proto::v1::GetAvailableUpgradesRequest MakeAvailableUpgradesRequest(
    const ClientUpgradeOptions& options);

// GetAvailableUpgradesFromDaemon()
//
// Opens GetAvailableUpgrades with MakeAvailableUpgradesRequest() and hands
// the stream to `consume`. What the consumer returns is dropped; its
// exceptions pass through.
void GetAvailableUpgradesFromDaemon(
    upgrade::proto::v1::UpgradeService::StubInterface& stub,
    const std::shared_ptr<const ClientUpgradeOptions>& options,
    const UpgradeStreamConsumer& consume);

// UsesPowerShellLauncher()
//
// Whether `launcher` (TryGetLauncherPath()) is the PowerShell launcher,
// whose last component is exactly "torvy.ps1".
bool UsesPowerShellLauncher(
    const std::optional<std::filesystem::path>& launcher);

// ApplySpecifiedUpgradesViaDaemon()
//
// Sends `upgrades` to be written into the configuration (into `apply_to`,
// relative to the repository root, when given) and returns the answer.
// Throws what ExpectOkOrThrow() throws; a CANCELLED call returns the empty
// response, so `updated_torvy_yaml` is false.
upgrade::proto::v1::ApplySpecifiedUpgradesResponse
ApplySpecifiedUpgradesViaDaemon(
    upgrade::proto::v1::UpgradeService::StubInterface& stub,
    const upgrade::proto::v1::UpgradeSet& upgrades, bool bleeding_edge,
    const std::optional<std::string>& apply_to);

// QueryAvailableUpgrades()
//
// Connects to the daemon (launching it when `daemon_options` allow), reads
// the stream behind a progress display titled `title` and returns the
// result of its last message, or an empty result when it carried none.
// Throws what ConnectToDaemon() and ExpectOkOrThrow() throw.
upgrade::proto::v1::UpgradeResult QueryAvailableUpgrades(
    context::AppContext& context,
    const std::shared_ptr<const ClientUpgradeOptions>& options,
    const process::Options& daemon_options, std::string_view title);

}  // namespace torvy::cli
