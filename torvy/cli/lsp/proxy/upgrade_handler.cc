/*
 * Fetches the available upgrades through the daemon's upgrade service and forwards them to the
 * editor as one notification. The call blocks until the stream ends, and the outbound channel is
 * touched last, so an exception on the way leaves the editor without a partial answer.
 */
#include "torvy/cli/lsp/proxy/upgrade_handler.h"

#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>

#include "torvy/base/grpc/response_reader.h"
#include "torvy/cli/lsp/json_rpc.h"
#include "torvy/cli/lsp/log.h"
#include "torvy/cli/lsp/proxy/daemon_clients.h"
#include "torvy/cli/lsp/proxy/daemon_stubs.h"
#include "torvy/cli/lsp/proxy/server_context.h"
#include "torvy/cli/upgrade/client/client.h"
#include "torvy/cli/upgrade/client/upgrade_options.h"

namespace torvy::cli::lsp {

void UpgradeHandler::GetAvailableUpgrades() {
  std::shared_ptr<DaemonClients> clients = server_->GetDaemonClients();
  auto options = std::make_shared<ClientUpgradeOptions>();
  options->scopes = {"plugins", "cli", "check"};
  upgrade::proto::v1::GetAvailableUpgradesResponse response;
  GetAvailableUpgradesFromDaemon(*clients->stubs().upgrade, options,
                                 base::DefaultResponseReader(response));

  // A response without a result is printed from a default UpgradeResult, which gives \"{}\", so
  // the editor gets an empty object and not null.
  std::string text;
  // The printer cannot fail on a message the daemon sent.
  std::ignore = google::protobuf::util::MessageToJsonString(
      response.has_result() ? response.result()
                            : upgrade::proto::v1::UpgradeResult(),
      &text);
  LSP_LOG(debug, "Available upgrades: {}", text);
  // The text is parsed back so that the params are a JSON object, not a string holding JSON.
  server_->outbound_messages.TrySend(std::make_shared<Message>(
      MakeNotification({.method = "$torvy/availableUpgrades",
                        .params = nlohmann::json::parse(text)})));
}

}  // namespace torvy::cli::lsp
