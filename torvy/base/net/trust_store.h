// The certificates every TLS client of the program trusts: the file named by
// SSL_CERT_FILE and the directory named by SSL_CERT_DIR, else the first
// well-known system bundle that exists. Read afresh on each call, so a test
// can trust a certificate authority of its own.
#pragma once

#include <string>

namespace torvy::net {

struct TrustStore {
  // A PEM bundle; empty for none.
  std::string file;
  // A hashed certificate directory; empty for none.
  std::string directory;
};

// GetTrustStore()
//
// The trust store as the environment and the file system give it now.
TrustStore GetTrustStore();

}  // namespace torvy::net
