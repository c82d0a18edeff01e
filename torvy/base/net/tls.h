// TLS set-up shared by the program's clients: the trust store loaded into a
// context, and the peer name every handshake checks.
#pragma once

#include <string>

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl
struct ssl_st;

namespace torvy::net {

// Loads GetTrustStore() into `context`, else the system's default paths.
// Throws boost::system::system_error when they cannot be loaded.
void LoadTrustStore(boost::asio::ssl::context& context);

// Makes the handshake of `ssl` check the certificate against `host`: a name
// (also sent as server name indication) or an address literal.
void ExpectPeer(ssl_st* ssl, const std::string& host);

}  // namespace torvy::net
