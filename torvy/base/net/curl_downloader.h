// The HTTP downloader on libcurl's easy interface, with up to three
// transfers per call, and two HTTP operations beside the interface: a GET
// that keeps the response headers, and the PUT of an upload.
//
// Every transfer verifies TLS peers against the system trust store
// (SSL_CERT_FILE / SSL_CERT_DIR, else the first existing well-known
// bundle) and follows redirects, where it follows them at all, only to
// http and https.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvy/base/net/downloader.h"

namespace torvy::net {

struct HttpResponse {
  // The final answer's status: a 3xx one too, as redirects are not followed.
  long status = 0;
  std::string body;
  // Names as received (lookups are case-sensitive); the first of a name wins.
  absl::flat_hash_map<std::string, std::string> headers;
};

class CurlDownloader : public Downloader {
 public:
  explicit CurlDownloader(std::string url) : Downloader(std::move(url)) {}

  // True for a status below 400 (redirects are not followed).
  bool Exists(std::chrono::milliseconds timeout) override;
  std::string DownloadToString(std::chrono::milliseconds timeout) override;
  // Follows redirects.
  void DownloadFile(const std::filesystem::path& target,
                    std::chrono::milliseconds timeout) override;

  // GetWithHeaders()
  //
  // GET without following redirects. Throws std::runtime_error "HTTP {}
  // '{}'" for a status of 400 or above, base::UserException when the host
  // does not resolve or refuses, DownloadTimeoutException, or
  // std::runtime_error "Curl Error: {} for {}".
  HttpResponse GetWithHeaders(std::chrono::milliseconds timeout,
                              bool collect_headers);
};

// Upload()
//
// HTTP PUT of `body` to `url`, following redirects, 60 s time-out; throws as
// CurlDownloader::GetWithHeaders() does.
void Upload(const std::string& url, std::string_view body);

// ParseHeaderLine()
//
// Adds the header of one raw line (with its CR LF) to `headers`: the name up
// to the first ": ", the value up to the next ": " or the end. Empty values
// and names already present are not stored.
void ParseHeaderLine(std::string_view line,
                     absl::flat_hash_map<std::string, std::string>& headers);

namespace internal {
// The unit of the waits between attempts (1 unit, then 2); tests shorten it.
void SetRetryWaitUnitForTesting(std::chrono::milliseconds unit);
}  // namespace internal

}  // namespace torvy::net
