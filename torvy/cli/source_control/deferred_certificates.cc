// libgit2 parses the system's whole certificate bundle and seeds its random
// generator (HAVEGE timing loops) while it is initialised, which every
// process does at start-up, for HTTPS remotes that this program rarely
// reaches through libgit2. Linked statically, libgit2's calls of the parse,
// the entropy set-up and the seeding are wrapped (`--wrap`,
// source_control/CMakeLists.txt): they are recorded and run before the first
// TLS session is set up, which is the only user of the generator.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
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
void __real_mbedtls_entropy_init(mbedtls_entropy_context* ctx);
void __real_mbedtls_entropy_free(mbedtls_entropy_context* ctx);
int __real_mbedtls_ctr_drbg_seed(mbedtls_ctr_drbg_context* ctx,
                                 int (*f_entropy)(void*, unsigned char*,
                                                  size_t),
                                 void* p_entropy, const unsigned char* custom,
                                 size_t len);
void __real_mbedtls_ctr_drbg_free(mbedtls_ctr_drbg_context* ctx);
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

struct PendingSeed {
  mbedtls_ctr_drbg_context* generator;
  int (*entropy)(void*, unsigned char*, size_t);
  void* entropy_state;
  std::string custom;
};

// Entropy contexts whose set-up is still to run, and generators still to be
// seeded, in the order libgit2 asked; guarded by PendingMutex().
std::vector<mbedtls_entropy_context*>& PendingEntropy() {
  static std::vector<mbedtls_entropy_context*> pending;
  return pending;
}

std::vector<PendingSeed>& PendingSeeds() {
  static std::vector<PendingSeed> pending;
  return pending;
}

// Runs what was deferred; the first failing seed's code, else 0, on which
// the caller fails the session set-up.
int RunPendingLocked() {
  for (const PendingParse& p : Pending()) {
    if (p.directory) {
      __real_mbedtls_x509_crt_parse_path(p.chain, p.path.c_str());
    } else {
      __real_mbedtls_x509_crt_parse_file(p.chain, p.path.c_str());
    }
  }
  Pending().clear();
  for (mbedtls_entropy_context* entropy : PendingEntropy()) {
    __real_mbedtls_entropy_init(entropy);
  }
  PendingEntropy().clear();
  int result = 0;
  std::erase_if(PendingSeeds(), [&result](const PendingSeed& seed) {
    const int seeded = __real_mbedtls_ctr_drbg_seed(
        seed.generator, seed.entropy, seed.entropy_state,
        reinterpret_cast<const unsigned char*>(seed.custom.data()),
        seed.custom.size());
    if (seeded != 0 && result == 0) result = seeded;
    // A failed seed stays pending, so that every later session fails too.
    return seeded == 0;
  });
  return result;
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

// The generators are seeded the first time one is used (libgit2 draws from
// them only in TLS sessions). A seed that fails is reported by the session
// set-up, never skipped.
void __wrap_mbedtls_entropy_init(mbedtls_entropy_context* ctx) {
  std::lock_guard<std::mutex> lock(PendingMutex());
  PendingEntropy().push_back(ctx);
}

// A context freed before its set-up ran was never set up.
void __wrap_mbedtls_entropy_free(mbedtls_entropy_context* ctx) {
  {
    std::lock_guard<std::mutex> lock(PendingMutex());
    if (std::erase(PendingEntropy(), ctx) > 0) return;
  }
  __real_mbedtls_entropy_free(ctx);
}

int __wrap_mbedtls_ctr_drbg_seed(mbedtls_ctr_drbg_context* ctx,
                                 int (*f_entropy)(void*, unsigned char*,
                                                  size_t),
                                 void* p_entropy, const unsigned char* custom,
                                 size_t len) {
  std::lock_guard<std::mutex> lock(PendingMutex());
  PendingSeeds().push_back(
      {ctx, f_entropy, p_entropy,
       custom == nullptr
           ? std::string()
           : std::string(reinterpret_cast<const char*>(custom), len)});
  return 0;
}

void __wrap_mbedtls_ctr_drbg_free(mbedtls_ctr_drbg_context* ctx) {
  {
    std::lock_guard<std::mutex> lock(PendingMutex());
    std::erase_if(PendingSeeds(), [ctx](const PendingSeed& seed) {
      return seed.generator == ctx;
    });
  }
  __real_mbedtls_ctr_drbg_free(ctx);
}

// Every session starts here, so the chains are complete and the generators
// seeded before any handshake. A bundle that fails to parse leaves the chain
// without those certificates, and verification then fails.
int __wrap_mbedtls_ssl_setup(mbedtls_ssl_context* ssl,
                             const mbedtls_ssl_config* conf) {
  {
    std::lock_guard<std::mutex> lock(PendingMutex());
    const int seeded = RunPendingLocked();
    if (seeded != 0) return seeded;
  }
  return __real_mbedtls_ssl_setup(ssl, conf);
}

}  // extern "C"
