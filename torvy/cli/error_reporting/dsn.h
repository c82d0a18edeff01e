// The address of an error-tracking project (its DSN) and what a client
// derives from it: where events are posted and how requests authenticate.
//
// Example:
//
//   std::optional<Dsn> dsn = ParseDsn("https://0123...cdef@host/1234567");
//   request.headers_.emplace_back("X-Sentry-Auth", dsn->AuthHeader("1.2.3"));
//   request.SendPostRequest(dsn->EnvelopeUrl(), body);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvy::cli::error_reporting {

struct Dsn {
  std::string scheme;      // "https", or "http" for a loopback host
  std::string public_key;  // the project's key, the address's user part
  std::string host;
  std::string port;         // empty for the scheme's default
  std::string path_prefix;  // empty, or "/..." before the project id
  std::string project_id;

  // "{scheme}://{host}[:{port}]{prefix}/api/{project}/envelope/"
  std::string EnvelopeUrl() const;
  // The "X-Sentry-Auth" header value.
  std::string AuthHeader(std::string_view client_version) const;
  // The DSN without a secret part, as envelopes carry it.
  std::string ToString() const;
};

// ParseDsn()
//
// Parses "{scheme}://{key}[:{secret}]@{host}[:{port}]{/prefix}/{project}".
// Nothing for anything else, and for plain "http" to a host that is not the
// loopback address: events must not cross the network unencrypted.
std::optional<Dsn> ParseDsn(std::string_view text);

// IsLoopbackHost()
//
// "127.0.0.1" (any 127.x), "localhost" or "[::1]".
bool IsLoopbackHost(std::string_view host);

}  // namespace torvy::cli::error_reporting
