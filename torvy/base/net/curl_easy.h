// What every libcurl transfer of the network library shares: the global
// state, fresh easy handles, TLS verification against the system trust
// store, and the unit of the waits between retried attempts.
#pragma once

#include <chrono>
#include <memory>

typedef void CURL;

namespace torvy::net::internal {

struct EasyDeleter {
  void operator()(CURL* handle) const;
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// NewEasy()
//
// A fresh easy handle; libcurl's global state is set up by the first call
// and cleaned up at process exit. Throws std::runtime_error "Failed to
// initialize curl".
Easy NewEasy();

// SetTlsOptions()
//
// Verifies peers and host names against the trust store (trust_store.h).
// Throws
// std::runtime_error when libcurl refuses an option.
void SetTlsOptions(CURL* handle);

// The unit of the waits between attempts (1 unit, then 2): a second, and
// shorter in tests (SetRetryWaitUnitForTesting in curl_downloader.h).
std::chrono::milliseconds RetryWaitUnit();

}  // namespace torvy::net::internal
