/*
 * Takes both environment variables first and tries the built-in bundle paths, in order, only when
 * neither gave a value; a variable naming a missing path still rules them out.
 */
#include "torvy/base/net/trust_store.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace torvy::net {

TrustStore GetTrustStore() {
  TrustStore result;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    result.file = file;
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
    result.directory = dir;
  }
  if (result.file.empty() && result.directory.empty()) {
    for (const char* candidate :
         {"/etc/ssl/certs/ca-certificates.crt",
          "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem",
          "/etc/ssl/cert.pem"}) {
      // With an error code, a candidate that cannot be examined is passed over instead of
      // throwing.
      std::error_code ignored;
      if (std::filesystem::exists(candidate, ignored)) {
        result.file = candidate;
        break;
      }
    }
  }
  return result;
}

}  // namespace torvy::net
