// Every gRPC client channel of the program: plaintext without any proxy for
// local targets (the daemon, test servers), TLS with the embedded root
// certificates for the backend. Channels carry the program's user agent and
// unlimited message sizes, and have had a bounded wait to connect.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace grpc {
class Channel;
}  // namespace grpc

namespace torvy::base {

// Whether `target` is reached in plaintext: a "unix:" socket, or a host that
// is exactly "localhost", an address of 127.0.0.0/8 or "[::1]", with an
// optional port. Everything else, "localhost.example.net:443" included, is
// remote.
bool IsLocalGrpcTarget(std::string_view target);

// Metadata entries that every call on a channel carries.
using CallMetadata = std::vector<std::pair<std::string, std::string>>;

// How long a channel waits to connect and what its interceptor puts on each
// call's context: 5 s for staging and release builds, 60 s otherwise.
std::chrono::milliseconds GrpcChannelTimeout();

// CreateGrpcChannel()
//
// A channel to `target` (the library's target text: "unix:/path",
// "localhost:port", "host:port"), returned after it connected or
// GrpcChannelTimeout() passed. Never throws for an unreachable target: the
// first call fails with its status instead.
std::shared_ptr<grpc::Channel> CreateGrpcChannel(const std::string& target);
// As above; every call also carries `metadata`. Without
// `wait_for_connection` it returns at once, for callers that bound their
// calls themselves.
std::shared_ptr<grpc::Channel> CreateGrpcChannel(
    const std::string& target, const CallMetadata& metadata,
    bool wait_for_connection = true);

// Waits until `channel` is READY or `timeout` has passed; the outcome is
// left to the next call.
void WaitForGrpcChannel(grpc::Channel& channel,
                        std::chrono::milliseconds timeout);

// Ends the channel waits of this process, those under way and those to
// come: a daemon that is stopping is not held up by a service it cannot
// reach (its server waits for every call it serves to end).
void AbandonGrpcChannelWaits();

}  // namespace torvy::base
