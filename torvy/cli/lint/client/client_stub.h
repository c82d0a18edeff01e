// The generated lint-service stub behind a Client, for the few calls the
// client does not wrap (the re-check loop's Queue of overwritten files,
// DoneLinting, RestoreFiles, GetLintAnalytics). Pulls in gRPC's generated
// code: include it from .cc files only.
#pragma once

#include <memory>

#include "torvy/cli/lint/client/client.h"
#include "torvy/cli/lint/proto/v1/service.grpc.pb.h"

namespace torvy::cli::lint {

namespace internal {
struct ClientStub {
  std::unique_ptr<proto::v1::LintService::StubInterface> stub;
};
}  // namespace internal

internal::ClientStub& GetStubHolder(Client& client);

// GetStub()
//
// The stub on `client`'s channel; calls on it take a context from
// client.MakeContext() and the session id client.session_id().
inline proto::v1::LintService::StubInterface& GetStub(Client& client) {
  return *GetStubHolder(client).stub;
}

}  // namespace torvy::cli::lint
