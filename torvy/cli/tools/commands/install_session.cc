/*
 * Ties an install session to an object's lifetime over one gRPC channel: construction starts the
 * session and keeps the id the daemon returns, destruction ends it if the channel is still ready.
 */
#include "torvy/cli/tools/commands/install_session.h"

#include <grpcpp/grpcpp.h>

#include <utility>

#include "torvy/base/grpc/expect_ok.h"
#include "torvy/cli/tools/proto/v1/service.grpc.pb.h"

namespace torvy::cli::tools::commands {

InstallSession::InstallSession(std::shared_ptr<grpc::Channel> daemon_channel)
    : channel(std::move(daemon_channel)),
      stub(proto::v1::ToolsService::NewStub(channel)) {
  grpc::ClientContext context;
  proto::v1::StartInstallResponse response;
  // If this throws, the object was never constructed, so the destructor does not run and no
  // EndInstall is sent.
  base::ExpectOkOrThrow(stub->StartInstall(
      &context, proto::v1::StartInstallRequest(), &response));
  session_id = response.session_id();
}

InstallSession::~InstallSession() {
  // A daemon that has gone away is not contacted.
  if (channel && stub &&
      channel->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_READY) {
    grpc::ClientContext context;
    proto::v1::EndInstallRequest request;
    request.set_session_id(session_id);
    proto::v1::EndInstallResponse response;
    // The status is dropped because a destructor must not throw.
    std::ignore = stub->EndInstall(&context, request, &response);
  }
  stub.reset();
  channel.reset();
}

}  // namespace torvy::cli::tools::commands
