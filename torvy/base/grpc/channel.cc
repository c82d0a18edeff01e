#include "torvy/base/grpc/channel.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_interceptor.h>

#include <limits>
#include <vector>

#include "torvy/base/version/release.h"
#include "torvy/base/version/version.h"
#include "torvy/cli/clients/data/torvy_cli_clients_data.h"

namespace torvy::base {
namespace {

class Interceptor : public grpc::experimental::Interceptor {
 public:
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    methods->Proceed();
  }
};

// Puts now + the channel time-out on each call's client context. The
// library has already taken the call's deadline by then, so this only
// changes what the context reports; callers that need a bound set their
// own deadline first.
class ClientInterceptor
    : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit ClientInterceptor(int64_t timeout_ms) : timeout_ms_(timeout_ms) {}

  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override {
    if (info != nullptr && info->client_context() != nullptr) {
      info->client_context()->set_deadline(
          std::chrono::system_clock::now() +
          std::chrono::milliseconds(timeout_ms_));
    }
    return new Interceptor();
  }

 private:
  int64_t timeout_ms_;
};

}  // namespace

bool IsLocalGrpcTarget(std::string_view target) {
  for (std::string_view prefix : {"localhost", "127.0.0.1", "0.0.0.0", "unix"}) {
    if (target.starts_with(prefix)) return true;
  }
  return false;
}

std::chrono::milliseconds GrpcChannelTimeout() {
  ReleaseType type = ReleaseType::kTest;
  try {
    type = GetReleaseType();
  } catch (const std::exception&) {
    // A malformed built-in version is reported elsewhere; wait the long way.
  }
  return type == ReleaseType::kStaging || type == ReleaseType::kProd
             ? std::chrono::milliseconds(5000)
             : std::chrono::milliseconds(60000);
}

void WaitForGrpcChannel(grpc::Channel& channel,
                        std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::system_clock::now() + timeout;
  grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY) {
    if (!channel.WaitForStateChange(state, deadline)) return;
    state = channel.GetState(/*try_to_connect=*/true);
  }
}

std::shared_ptr<grpc::Channel> CreateGrpcChannel(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(std::numeric_limits<int32_t>::max());
  args.SetMaxSendMessageSize(std::numeric_limits<int32_t>::max());
  std::string version = "0.0.0";
  try {
    version = CliVersion().ToString();
  } catch (const std::exception&) {
  }
  args.SetUserAgentPrefix("torvy-cli/" + version);

  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (IsLocalGrpcTarget(target)) {
    credentials = grpc::InsecureChannelCredentials();
    args.SetInt("grpc.enable_http_proxy", 0);
  } else {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = std::string(cli::clients::data::kAwsRootsPem);
    credentials = grpc::SslCredentials(options);
  }

  const std::chrono::milliseconds timeout = GrpcChannelTimeout();
  std::vector<
      std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>
      interceptors;
  interceptors.push_back(std::make_unique<ClientInterceptor>(timeout.count()));
  std::shared_ptr<grpc::Channel> channel =
      grpc::experimental::CreateCustomChannelWithInterceptors(
          target, credentials, args, std::move(interceptors));
  WaitForGrpcChannel(*channel, timeout);
  return channel;
}

}  // namespace torvy::base
