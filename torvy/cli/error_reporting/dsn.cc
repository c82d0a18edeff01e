#include "torvy/cli/error_reporting/dsn.h"

#include <fmt/format.h>
#include <re2/re2.h>

namespace torvy::cli::error_reporting {

bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

std::optional<Dsn> ParseDsn(std::string_view text) {
  static const RE2 kDsn(
      R"(^(https?)://([^:@/]+)(?::[^@/]*)?@(\[[0-9a-fA-F:]+\]|[^:/@\[\]]+))"
      R"((?::(\d+))?(/[^?#]*)?/([^/?#]+)/?$)");
  Dsn dsn;
  if (!RE2::FullMatch(text, kDsn, &dsn.scheme, &dsn.public_key, &dsn.host,
                      &dsn.port, &dsn.path_prefix, &dsn.project_id)) {
    return std::nullopt;
  }
  if (dsn.scheme == "http" && !IsLoopbackHost(dsn.host)) return std::nullopt;
  return dsn;
}

std::string Dsn::EnvelopeUrl() const {
  return fmt::format("{}://{}{}{}{}/api/{}/envelope/", scheme, host,
                     port.empty() ? "" : ":", port, path_prefix, project_id);
}

std::string Dsn::AuthHeader(std::string_view client_version) const {
  return fmt::format(
      "Sentry sentry_version=7, sentry_client=torvy-cli/{}, sentry_key={}",
      client_version, public_key);
}

std::string Dsn::ToString() const {
  return fmt::format("{}://{}@{}{}{}{}/{}", scheme, public_key, host,
                     port.empty() ? "" : ":", port, path_prefix, project_id);
}

}  // namespace torvy::cli::error_reporting
