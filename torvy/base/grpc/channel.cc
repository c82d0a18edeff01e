/*
 * Builds gRPC client channels whose security follows from the target text: IsLocalGrpcTarget()
 * picks plaintext or TLS before the channel exists. Each channel gets an interceptor factory that
 * owns a copy of the caller's metadata; for each call the factory sets the context's deadline and
 * makes an interceptor that adds the metadata as the call starts. Creation can then block in
 * WaitForGrpcChannel() until the channel is ready, the time-out passes or the process-wide abandon
 * flag is set. An unsuccessful wait is not reported, so the channel is returned either way.
 */
#include "torvy/base/grpc/channel.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_interceptor.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "torvy/base/grpc/data/torvy_base_grpc_data.h"
#include "torvy/base/version/release.h"
#include "torvy/base/version/version.h"

namespace torvy::base {
namespace {

class Interceptor : public grpc::experimental::Interceptor {
 public:
  explicit Interceptor(const CallMetadata& metadata) : metadata_(metadata) {}

  void Intercept(
      grpc::experimental::InterceptorBatchMethods* methods) override {
    // The hook runs at several points of a call, and the entries may be added only just before the
    // initial metadata is sent. The map is a multimap, so emplace() adds to entries with the same
    // key and does not replace them.
    if (!metadata_.empty() && methods->QueryInterceptionHookPoint(
                                  grpc::experimental::InterceptionHookPoints::
                                      PRE_SEND_INITIAL_METADATA)) {
      std::multimap<std::string, std::string>* sent =
          methods->GetSendInitialMetadata();
      for (const auto& [key, value] : metadata_) sent->emplace(key, value);
    }
    // Needed at every hook point, with or without metadata: the call's operations do not go on
    // until Proceed() is called.
    methods->Proceed();
  }

 private:
  // Refers to the factory's copy, so the factory must outlive the interceptors it makes.
  const CallMetadata& metadata_;
};

// Puts now + the channel time-out on each call's client context. The
// library has already taken the call's deadline by then, so this only
// changes what the context reports; callers that need a bound set their
// own deadline first.
class ClientInterceptor
    : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  ClientInterceptor(int64_t timeout_ms, CallMetadata metadata)
      : timeout_ms_(timeout_ms), metadata_(std::move(metadata)) {}

  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override {
    if (info != nullptr && info->client_context() != nullptr) {
      info->client_context()->set_deadline(
          std::chrono::system_clock::now() +
          std::chrono::milliseconds(timeout_ms_));
    }
    // The library takes ownership of the returned interceptor and deletes it.
    return new Interceptor(metadata_);
  }

 private:
  int64_t timeout_ms_;
  const CallMetadata metadata_;
};

// The dotted quad of 127.0.0.0/8, four numbers of 0-255.
bool IsLoopbackIpv4(std::string_view host) {
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  size_t start = 0;
  // `<=` lets a trailing dot count as an empty last part: "127.0.0." ends with start == size and
  // is refused. After a proper last part, start is size + 1 and the loop ends.
  while (start <= host.size()) {
    size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view part = host.substr(start, end - start);
    // The length and digit checks come first, so std::stoi() sees one to three digits and cannot
    // throw.
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    ++parts;
    start = end + 1;
  }
  // Short forms are refused: "127.1" has two parts.
  return parts == 4;
}

}  // namespace

bool IsLocalGrpcTarget(std::string_view target) {
  // "unix:" without a path is not local.
  if (target.starts_with("unix:")) return target.size() > 5;
  std::string_view host = target;
  if (host.starts_with("dns:///")) host.remove_prefix(7);
  // Bracketed hosts are handled before the search for a port, because the address itself contains
  // colons. In "[::1]:443" the bracket closes at index 4 and the rest is ":443"; "[::1]:" is
  // refused for its empty port.
  if (host.starts_with("[")) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() &&
        (!rest.starts_with(":") || rest.size() == 1 ||
         rest.find_first_not_of("0123456789", 1) != std::string_view::npos)) {
      return false;
    }
    return host.substr(0, close + 1) == "[::1]";
  }
  // The last colon starts the port: "localhost:443" leaves "localhost". An unbracketed "::1"
  // splits into ":" and "1" and so counts as remote.
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    host = host.substr(0, colon);
  }
  return host == "localhost" || IsLoopbackIpv4(host);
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

namespace {

// Shared by all waits of the process. Once set it is never cleared, so later waits end early too.
std::atomic<bool> channel_waits_abandoned{false};

// How often a wait looks whether it was abandoned.
constexpr std::chrono::milliseconds kAbandonPoll{50};

}  // namespace

void AbandonGrpcChannelWaits() { channel_waits_abandoned.store(true); }

void WaitForGrpcChannel(grpc::Channel& channel,
                        std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::system_clock::now() + timeout;
  // Asking with try_to_connect starts the connection; an idle channel would otherwise stay idle
  // until its first call.
  grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY) {
    if (channel_waits_abandoned.load()) return;
    const auto now = std::chrono::system_clock::now();
    if (now >= deadline) return;
    // Sleeps at most 50 ms at a time so that an abandoned wait ends soon. False means the slice
    // ran out with the state unchanged, so `state` is still current. A failed connection attempt
    // is one more state to wait on, not an end.
    if (channel.WaitForStateChange(state,
                                   std::min(deadline, now + kAbandonPoll))) {
      state = channel.GetState(/*try_to_connect=*/true);
    }
  }
}

std::shared_ptr<grpc::Channel> CreateGrpcChannel(const std::string& target) {
  return CreateGrpcChannel(target, {});
}

std::shared_ptr<grpc::Channel> CreateGrpcChannel(const std::string& target,
                                                 const CallMetadata& metadata,
                                                 bool wait_for_connection) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(std::numeric_limits<int32_t>::max());
  args.SetMaxSendMessageSize(std::numeric_limits<int32_t>::max());
  // Stays in the user agent if the version cannot be read; that failure does not prevent the
  // channel.
  std::string version = "0.0.0";
  try {
    version = CliVersion().ToString();
  } catch (const std::exception&) {
  }
  args.SetUserAgentPrefix("torvy-cli/" + version);

  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (IsLocalGrpcTarget(target)) {
    credentials = grpc::InsecureChannelCredentials();
    // Without this, proxy settings in the environment could send local traffic to a proxy.
    args.SetInt("grpc.enable_http_proxy", 0);
  } else {
    grpc::SslCredentialsOptions options;
    // Roots given here are used in place of the library's default ones.
    options.pem_root_certs = std::string(grpc_data::kAwsRootsPem);
    credentials = grpc::SslCredentials(options);
  }

  const std::chrono::milliseconds timeout = GrpcChannelTimeout();
  std::vector<
      std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>
      interceptors;
  interceptors.push_back(
      std::make_unique<ClientInterceptor>(timeout.count(), metadata));
  std::shared_ptr<grpc::Channel> channel =
      grpc::experimental::CreateCustomChannelWithInterceptors(
          target, credentials, args, std::move(interceptors));
  if (wait_for_connection) WaitForGrpcChannel(*channel, timeout);
  return channel;
}

}  // namespace torvy::base
