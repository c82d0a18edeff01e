// The answer to the editor extension's "$torvy/getAvailableUpgrades": the
// upgrades of the program, its linters and its plugins that the daemon's
// upgrade service finds, sent as "$torvy/availableUpgrades".
#pragma once

#include <memory>

namespace torvy::cli::lsp {

class ServerContext;

class UpgradeHandler {
 public:
  explicit UpgradeHandler(std::shared_ptr<ServerContext> server)
      : server_(std::move(server)) {}

  // GetAvailableUpgrades()
  //
  // Asks the daemon, waiting for its whole stream, and sends the result of
  // its last message (an empty result when it carried none) to the editor.
  // Meant for a pool thread. Throws what the daemon connection and a
  // failed stream throw; then nothing is sent.
  void GetAvailableUpgrades();

 private:
  std::shared_ptr<ServerContext> server_;
};

}  // namespace torvy::cli::lsp
