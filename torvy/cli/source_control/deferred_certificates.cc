// libgit2 parses the system's whole certificate bundle while it is
// initialised, which every process does at start-up, for HTTPS remotes that
// this program never reaches through libgit2. Linked statically, libgit2's
// calls of the parse are wrapped (`--wrap`, source_control/CMakeLists.txt):
// the parse is recorded and runs before the first TLS session is set up.
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
int __real_mbedtls_x509_crt_parse_file(mbedtls_x509_crt* chain,
                                       const char* path);
int __real_mbedtls_x509_crt_parse_path(mbedtls_x509_crt* chain,
                                       const char* path);
void __real_mbedtls_x509_crt_free(mbedtls_x509_crt* crt);
int __real_mbedtls_ssl_setup(mbedtls_ssl_context* ssl,
                             const mbedtls_ssl_config* conf);
}

namespace {

struct PendingParse {
  mbedtls_x509_crt* chain;
  std::string path;
  bool directory;
};

std::mutex& PendingMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<PendingParse>& Pending() {
  static std::vector<PendingParse> pending;
  return pending;
}

void Defer(mbedtls_x509_crt* chain, const char* path, bool directory) {
  std::lock_guard<std::mutex> lock(PendingMutex());
  Pending().push_back({chain, path, directory});
}

}  // namespace

extern "C" {

int __wrap_mbedtls_x509_crt_parse_file(mbedtls_x509_crt* chain,
                                       const char* path) {
  Defer(chain, path, false);
  return 0;
}

int __wrap_mbedtls_x509_crt_parse_path(mbedtls_x509_crt* chain,
                                       const char* path) {
  Defer(chain, path, true);
  return 0;
}

// A chain freed before any session used it is never parsed.
void __wrap_mbedtls_x509_crt_free(mbedtls_x509_crt* crt) {
  {
    std::lock_guard<std::mutex> lock(PendingMutex());
    std::erase_if(Pending(),
                  [crt](const PendingParse& p) { return p.chain == crt; });
  }
  __real_mbedtls_x509_crt_free(crt);
}

// Every session starts here, so the chains are complete before any
// handshake. A bundle that fails to parse leaves the chain without those
// certificates, and verification then fails.
int __wrap_mbedtls_ssl_setup(mbedtls_ssl_context* ssl,
                             const mbedtls_ssl_config* conf) {
  {
    std::lock_guard<std::mutex> lock(PendingMutex());
    for (const PendingParse& p : Pending()) {
      if (p.directory) {
        __real_mbedtls_x509_crt_parse_path(p.chain, p.path.c_str());
      } else {
        __real_mbedtls_x509_crt_parse_file(p.chain, p.path.c_str());
      }
    }
    Pending().clear();
  }
  return __real_mbedtls_ssl_setup(ssl, conf);
}

}  // extern "C"
