/*
 * Builds the lint client and the service stubs over one shared gRPC channel, and fixes the options
 * under which the proxy lints.
 */
#include "torvy/cli/lsp/proxy/daemon_clients.h"

#include <grpcpp/channel.h>

#include <utility>

#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/client/client.h"
#include "torvy/cli/lint/definition/client_options.h"
#include "torvy/cli/lsp/proxy/daemon_stubs.h"
#include "torvy/cli/lsp/proxy/server_context.h"

namespace torvy::cli::lsp {

lint::ClientOptions ProxyLintOptions(const context::AppContext& context,
                                     const ServerOptions& options) {
  lint::ClientOptions lint;
  lint.user_agent = "lsp-proxy";
  lint.client_id = "lsp-proxy";
  lint.session_type = lint::ClientSessionType::kLsp;
  lint.scope = lint::CheckScope::kAll;
  lint.cache = true;
  lint.jobs = options.jobs;
  // Without a configured timeout the field keeps the default of `ClientOptions`.
  if (auto timeout = context.options.ActionTimeout()) {
    lint.action_timeout_ms = timeout->count();
  }
  return lint;
}

// Members are initialised in their declared order, so `channel_` comes last and may take the
// pointer by move after the client and the stubs have used it. Moving `channel_` up in the class
// would leave them an empty pointer. If the lint client throws, no stub is created.
DaemonClients::DaemonClients(context::AppContext& context,
                             std::shared_ptr<grpc::Channel> channel,
                             const ServerOptions& options)
    : lint_(std::make_unique<lint::Client>(channel,
                                           ProxyLintOptions(context, options),
                                           lint::Client::SilentConsumers())),
      stubs_(std::make_unique<DaemonStubs>(DaemonStubs{
          .process = process::proto::v1::ProcessService::NewStub(channel),
          .daemon = daemon::proto::v1::DaemonService::NewStub(channel),
          .actions = actions::proto::v1::ActionsService::NewStub(channel),
          .files = files::proto::v1::FileService::NewStub(channel),
          .upgrade = upgrade::proto::v1::UpgradeService::NewStub(channel)})),
      channel_(std::move(channel)) {}

// Defined here because the header only forward-declares `lint::Client` and `DaemonStubs`, and
// deleting them through `unique_ptr` needs the complete types.
DaemonClients::~DaemonClients() = default;

}  // namespace torvy::cli::lsp
