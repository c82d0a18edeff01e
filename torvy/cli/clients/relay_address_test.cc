/*
 * Checks the mapping from API address to relay URL in a table, with the environment variable set
 * to a port other than the default so that the override can be told from the fallback, then the
 * path of each role's endpoint.
 */
#include "torvy/cli/clients/relay_address.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace torvy::cli::clients {
namespace {

TEST(RelayAddressTest, BaseUrlOfApiAddress) {
  ::setenv("TORVY_LOCAL_RELAY_URL", "ws://127.0.0.1:9999", 1);
  struct Case {
    std::string api_address;
    std::string expected;
  } cases[] = {
      {"api.torvy.io:8443", "wss://api.torvy.io"},
      {"api.torvy.io", "wss://api.torvy.io"},
      {"https://api.torvy.io:443", "wss://api.torvy.io"},
      {"localhost:8443", "ws://127.0.0.1:9999"},
      {"localhost", "ws://127.0.0.1:9999"},
      {"127.0.0.1:1", "ws://127.0.0.1:9999"},
      {"127.8.9.10:1", "ws://127.0.0.1:9999"},
      {"[::1]:8443", "ws://127.0.0.1:9999"},
      {"http://localhost:8443", "ws://127.0.0.1:9999"},
      // Only this machine is local: look-alikes get TLS to their own host.
      {"localhost.evil.example:8443", "wss://localhost.evil.example"},
      {"evil-localhost:1", "wss://evil-localhost"},
      {"mylocalhost.dev", "wss://mylocalhost.dev"},
      {"10.0.0.1:8443", "wss://10.0.0.1"},
      {"[2001:db8::1]:8443", "wss://[2001:db8::1]"},
  };
  for (const Case& c : cases) {
    // Names the failing address, since several rows expect the same local URL.
    SCOPED_TRACE(c.api_address);
    EXPECT_EQ(RelayBaseUrl(c.api_address), c.expected);
  }
  ::unsetenv("TORVY_LOCAL_RELAY_URL");
  // LocalRelayUrl() reads the environment on each call, so unsetting the variable is enough to
  // bring back the default.
  EXPECT_EQ(RelayBaseUrl("localhost:1"), "ws://127.0.0.1:8090");
}

TEST(RelayAddressTest, EndpointsOfEachRole) {
  EXPECT_EQ(RelaySourceEndpoint("wss://api.torvy.io"),
            "wss://api.torvy.io/ci-debugger/source/");
  EXPECT_EQ(RelayDestinationEndpoint("wss://api.torvy.io"),
            "wss://api.torvy.io/ci-debugger/destination/");
}

}  // namespace
}  // namespace torvy::cli::clients
