// The generated stubs of a DaemonClients. Pulls in gRPC's generated code:
// include it from .cc files only.
#pragma once

#include <memory>

#include "torvy/cli/actions/proto/v1/service.grpc.pb.h"
#include "torvy/cli/daemon/proto/v1/service.grpc.pb.h"
#include "torvy/cli/files/proto/v1/service.grpc.pb.h"
#include "torvy/cli/process/proto/v1/service.grpc.pb.h"
#include "torvy/cli/upgrade/proto/v1/service.grpc.pb.h"

namespace torvy::cli::lsp {

struct DaemonStubs {
  std::unique_ptr<process::proto::v1::ProcessService::Stub> process;
  std::unique_ptr<daemon::proto::v1::DaemonService::Stub> daemon;
  std::unique_ptr<actions::proto::v1::ActionsService::Stub> actions;
  std::unique_ptr<files::proto::v1::FileService::Stub> files;
  std::unique_ptr<upgrade::proto::v1::UpgradeService::Stub> upgrade;
};

}  // namespace torvy::cli::lsp
