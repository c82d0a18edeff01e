// A test helper: replays the editor's notifications recorded by a relay
// (one JSON-RPC message a line) into the proxy's notification handler over
// the workspace given as the first argument, and prints the tracked
// document after every document notification, one JSON object a line:
// {"method", "uri", "version", "text"} ("text" null once it is forgotten).
// Exits 1 with the failure on standard error when a notification throws.
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "torvy/cli/lsp/json_rpc.h"
#include "torvy/cli/lsp/language_server_state.h"
#include "torvy/cli/lsp/proxy/handler_context.h"
#include "torvy/cli/lsp/proxy/notification_handler.h"
#include "torvy/cli/lsp/proxy/server_context.h"

int main(int argc, char** argv) {
  using torvy::cli::lsp::Notification;
  using json = nlohmann::json;
  if (argc != 3) {
    std::cerr << "usage: torvy_lsp_replay WORKSPACE RECORDING\n";
    return 2;
  }
  // Standard output carries the replay's records alone.
  spdlog::set_default_logger(spdlog::stderr_logger_mt("replay"));
  std::istringstream no_input;
  std::ostringstream no_output;
  auto server = std::make_shared<torvy::cli::lsp::ServerContext>(
      nullptr, nullptr, torvy::cli::lsp::ServerOptions(), no_input, no_output);
  auto state = std::make_shared<torvy::cli::lsp::LanguageServerState>(
      torvy::base::AbsolutePath(std::filesystem::canonical(argv[1])), nullptr,
      server);
  torvy::cli::lsp::BackgroundPool pool(1);
  torvy::cli::lsp::HandlerContext handlers{.server = server,
                                           .state = state,
                                           .pool = pool,
                                           .refresh_login_state = {}};

  std::ifstream recording(argv[2]);
  std::string line;
  while (std::getline(recording, line)) {
    const json message = json::parse(line);
    if (!message.contains("method") || message.contains("id")) continue;
    const Notification notification = message.get<Notification>();
    // The proxy's receiver consumes these before any handler sees them.
    if (notification.method == "initialized" || notification.method == "exit") {
      continue;
    }
    try {
      torvy::cli::lsp::HandleSingleNotification(handlers, notification);
    } catch (const std::exception& e) {
      std::cerr << notification.method << ": " << e.what() << "\n";
      return 1;
    }
    // Keeps the channels from filling up: nobody reads them here.
    while (
        server->outbound_diagnostic_messages.Receive(std::chrono::seconds(0))) {
    }
    while (server->changed_uris.Receive(std::chrono::seconds(0))) {
    }
    if (notification.method.rfind("textDocument/", 0) != 0) continue;
    const std::string uri = notification.params["textDocument"]["uri"];
    json out = {{"method", notification.method}, {"uri", uri}};
    std::lock_guard lock(state->mutex);
    auto document = state->documents.find(uri);
    if (document == state->documents.end()) {
      out["text"] = nullptr;
    } else {
      out["text"] = document->second.text;
      out["version"] = document->second.version;
      out["pending"] = document->second.pending_changes.has_value();
    }
    std::cout << out.dump() << "\n";
  }
  return 0;
}
