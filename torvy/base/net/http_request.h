// HttpRequest: the small synchronous HTTP/1.1 client for short exchanges
// with web services (the code host's REST API, package indexes, analytics).
// Each call opens a fresh connection, plain or TLS, waits for the whole
// answer on the calling thread and follows 301 redirects up to a limit.
// Statuses are never errors here; callers decide. Not for large downloads:
// bodies over 8 MiB fail (see torvy/base/download for those).
//
//   HttpRequest http;
//   http.headers_.emplace_back("Authorization", "Bearer " + token);
//   const HttpResponseMessage& answer = http.SendGetRequest(url);
//   if (answer.status != 200) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvy::net {

// Header fields in the order they were added; names compare without regard
// to case and may repeat.
class HttpFields {
 public:
  using Entry = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  bool Contains(std::string_view name) const;
  // The first value of `name`, or nothing.
  std::optional<std::string_view> Find(std::string_view name) const;
  // The first value of `name`; throws std::out_of_range "field not found".
  std::string_view At(std::string_view name) const;
  // Removes every field named `name`.
  void Erase(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

struct HttpRequestMessage {
  std::string method = "GET";
  // Path and query; set by HttpRequest from the URL.
  std::string target = "/";
  // 11 for HTTP/1.1, the only version sent.
  unsigned version = 11;
  HttpFields fields;
  std::string body;
};

struct HttpResponseMessage {
  unsigned version = 11;
  unsigned status = 200;
  HttpFields fields;
  std::string body;
};

// The status HttpRequest answers with, instead of throwing, when the host
// name does not resolve; the body then holds the resolver's message.
inline constexpr unsigned kUnresolvedHostStatus = 444;

class HttpRequest {
 public:
  HttpRequest();
  ~HttpRequest();
  HttpRequest(HttpRequest&&) noexcept;
  HttpRequest& operator=(HttpRequest&&) noexcept;

  // SendRequest()
  //
  // Sends `request` to the absolute `url`, adding the fields of `headers_`
  // and "Accept: */*" unless an Accept field is there, and follows up to
  // `max_redirects_` 301 answers. A redirect to another origin (scheme, host
  // and port) drops every credential field (Authorization, Cookie and the
  // like); one from https to http is refused. The reference stays valid
  // until the next call. Throws std::runtime_error "Could not parse url",
  // "Could not resolve port", "Too many redirects"; std::out_of_range
  // "field not found" for a 301 without Location; and std::runtime_error
  // texts that begin with the failed step ("set_default_verify_paths",
  // "connect", "handshake", "write", "read") for transport failures and
  // time-outs.
  HttpResponseMessage& SendRequest(HttpRequestMessage request,
                                   std::string_view url);

  // A GET without a body or fields of its own.
  HttpResponseMessage& SendGetRequest(std::string_view url);

  // A POST of `body` with its Content-Length as the first field.
  HttpResponseMessage& SendPostRequest(std::string_view url, std::string body);

  // The answer of the last exchange.
  const HttpResponseMessage& response() const { return response_; }

  // Fields every request sent through this object carries, in this order.
  std::vector<std::pair<std::string, std::string>> headers_;
  // 301 answers one call may follow.
  uint64_t max_redirects_ = 5;
  // TLS whatever the URL says.
  bool use_tls_ = false;
  // Bounds connecting together with the TLS handshake.
  std::chrono::milliseconds connect_timeout_{30000};
  // Bounds one whole exchange (connect, handshake, write, read, shutdown),
  // so that a stalled peer never hangs the caller.
  std::chrono::milliseconds timeout_{120000};

 private:
  struct Impl;

  // The read buffer (Boost.Beast's) and what else stays with the object.
  std::unique_ptr<Impl> impl_;
  HttpResponseMessage response_;
};

namespace internal {
// Makes host-name resolution accept numeric addresses only, so that tests
// can use unknown names without asking any name server.
void SetNumericHostsOnlyForTesting(bool numeric_only);
}  // namespace internal

}  // namespace torvy::net
