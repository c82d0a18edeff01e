/*
 * Supplies each transfer with an easy handle and its TLS settings, and holds the retry wait that
 * CurlWithRetries multiplies by the attempt number. NewEasy comes first, since it also sets up
 * libcurl's global state.
 */
#include "torvy/base/net/curl_easy.h"

#include <curl/curl.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "fmt/format.h"
#include "torvy/base/net/curl_downloader.h"
#include "torvy/base/net/trust_store.h"

namespace torvy::net::internal {
namespace {

// Atomic, so a transfer on another thread can read it while a test changes it.
std::atomic<int64_t> retry_wait_unit_ms = 1000;

// libcurl's global state, from the first transfer to process exit.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

}  // namespace

void EasyDeleter::operator()(CURL* handle) const { curl_easy_cleanup(handle); }

Easy NewEasy() {
  // Initialised once even when several threads make their first call together.
  static CurlGlobal global;
  Easy easy(curl_easy_init());
  if (!easy) throw std::runtime_error("Failed to initialize curl");
  return easy;
}

void SetTlsOptions(CURL* handle) {
  const auto set = [handle](CURLoption option, auto value) {
    if (curl_easy_setopt(handle, option, value) != CURLE_OK) {
      throw std::runtime_error(
          fmt::format("curl_easy_setopt failed to apply option {}",
                      static_cast<int>(option)));
    }
  };
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  const TrustStore store = GetTrustStore();
  // libcurl copies the path, so store may go out of scope. An empty field leaves libcurl's own
  // default in place.
  if (!store.file.empty()) set(CURLOPT_CAINFO, store.file.c_str());
  if (!store.directory.empty()) set(CURLOPT_CAPATH, store.directory.c_str());
}

std::chrono::milliseconds RetryWaitUnit() {
  return std::chrono::milliseconds(retry_wait_unit_ms.load());
}

void SetRetryWaitUnitForTesting(std::chrono::milliseconds unit) {
  retry_wait_unit_ms = unit.count();
}

}  // namespace torvy::net::internal
