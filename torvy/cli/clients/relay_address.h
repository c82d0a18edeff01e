// Where the CI debugger's relay is: on the API's own host over TLS, or the
// local-development relay when the API runs on this machine.
#pragma once

#include <string>

namespace torvy::cli::clients {

// LocalRelayUrl()
//
// The local-development relay, TORVY_LOCAL_RELAY_URL or "ws://127.0.0.1:8090".
std::string LocalRelayUrl();

// RelayBaseUrl()
//
// The relay's base URL for the API address `api_address` ("host:port", a
// leading web scheme allowed): LocalRelayUrl() when the host is exactly
// "localhost" or a loopback address, else "wss://" and the host, without the
// port.
std::string RelayBaseUrl(const std::string& api_address);

// The endpoints of the two roles under a base URL.
std::string RelaySourceEndpoint(const std::string& base);
std::string RelayDestinationEndpoint(const std::string& base);

}  // namespace torvy::cli::clients
