#include "torvy/cli/clients/relay_address.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <cstdlib>

#include "torvy/cli/clients/edge_client.h"

namespace torvy::cli::clients {
namespace {

// The host of "host", "host:port" or "[v6]:port".
std::string HostOf(const std::string& address) {
  if (address.starts_with('[')) {
    // In "[::1]:8443" the bracket closes at 4, so three characters from 1 give "::1".
    const size_t close = address.find(']');
    return address.substr(
        1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return address.substr(0, address.find(':'));
}

// Only this machine: a look-alike name such as "localhost.example.com" is
// somebody else's host and gets TLS like any other.
bool IsLocalHost(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code error;
  // With an error_code, an ordinary host name is reported as an error and does not throw.
  const auto address = boost::asio::ip::make_address(host, error);
  return !error && address.is_loopback();
}

}  // namespace

std::string LocalRelayUrl() {
  const char* value = std::getenv("TORVY_LOCAL_RELAY_URL");
  return value != nullptr && *value != '\0' ? value : "ws://127.0.0.1:8090";
}

std::string RelayBaseUrl(const std::string& api_address) {
  const std::string host = HostOf(GrpcTargetOfApiAddress(api_address));
  if (IsLocalHost(host)) return LocalRelayUrl();
  // HostOf() removed the brackets an IPv6 literal needs in a URL.
  if (host.find(':') != std::string::npos)
    return fmt::format("wss://[{}]", host);
  return fmt::format("wss://{}", host);
}

std::string RelaySourceEndpoint(const std::string& base) {
  return fmt::format("{}/ci-debugger/source/", base);
}

std::string RelayDestinationEndpoint(const std::string& base) {
  return fmt::format("{}/ci-debugger/destination/", base);
}

}  // namespace torvy::cli::clients
