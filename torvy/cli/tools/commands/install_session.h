// A client's install session on the daemon's tools service: opened on
// construction (StartInstall), ended on destruction (EndInstall) while the
// daemon is still there.
//
//   InstallSession session(channel);
//   session.stub->Install(&context, request);  // with session.session_id
#pragma once

#include <cstdint>
#include <memory>

// The stub is a nested class; only the commands include this header.
#include "torvy/cli/tools/proto/v1/service.grpc.pb.h"

namespace torvy::cli::tools::commands {

struct InstallSession {
  // Throws what ExpectOkOrThrow throws for a failed StartInstall.
  explicit InstallSession(std::shared_ptr<grpc::Channel> daemon_channel);
  ~InstallSession();
  InstallSession(const InstallSession&) = delete;
  InstallSession& operator=(const InstallSession&) = delete;

  uint64_t session_id = 0;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<proto::v1::ToolsService::Stub> stub;
};

}  // namespace torvy::cli::tools::commands
