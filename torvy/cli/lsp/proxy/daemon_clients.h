// The bundle of the daemon's service clients over one channel. Building one
// opens a lint session of the proxy in the daemon; destroying it ends the
// session. The generated stubs are reached through daemon_stubs.h.
#pragma once

#include <memory>

namespace grpc {
class Channel;
}  // namespace grpc

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::lint {
class Client;
struct ClientOptions;
}  // namespace torvy::cli::lint

namespace torvy::cli::lsp {

struct ServerOptions;
struct DaemonStubs;

// The options of the proxy's lint sessions.
lint::ClientOptions ProxyLintOptions(const context::AppContext& context,
                                     const ServerOptions& options);

class DaemonClients {
 public:
  // Talks to the daemon: opens the lint session; throws what the lint client
  // throws.
  DaemonClients(context::AppContext& context,
                std::shared_ptr<grpc::Channel> channel,
                const ServerOptions& options);
  ~DaemonClients();
  DaemonClients(const DaemonClients&) = delete;
  DaemonClients& operator=(const DaemonClients&) = delete;

  lint::Client& lint() { return *lint_; }
  DaemonStubs& stubs() { return *stubs_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  std::unique_ptr<lint::Client> lint_;
  std::unique_ptr<DaemonStubs> stubs_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace torvy::cli::lsp
