/*
 * Looks up one metadata entry of a stored object with a HEAD request. Client prepares libcurl and
 * the configuration first; S3 then builds a new downloader from its own copy for each lookup.
 */
#include "torvy/cli/aws/client.h"

#include <spdlog/spdlog.h>

#include "fmt/format.h"
#include "torvy/base/net/curl_easy.h"
#include "torvy/base/net/s3_client.h"
#include "torvy/base/net/s3_downloader.h"

namespace torvy::cli::aws {

Client::Client()
    : config_(std::make_unique<net::S3Config>(net::DefaultS3Config())) {
  // The first handle brings up libcurl's global state, which is not safe
  // to do from several threads at once.
  net::internal::NewEasy();
}

// Defined here because unique_ptr needs the complete S3Config to delete it, and the header only
// declares that type.
Client::~Client() = default;

// Copies the configuration, so this object does not depend on the Client's lifetime.
S3::S3(const Client& client)
    : config_(std::make_unique<net::S3Config>(client.config())) {}

S3::~S3() = default;

std::optional<std::string> S3::GetMetadata(
    std::string_view bucket, std::string_view key, std::string_view name,
    std::chrono::milliseconds timeout) const {
  const std::string url = fmt::format("s3://{}/{}", bucket, key);
  net::S3Downloader object(url, std::string(bucket), std::string(key),
                           *config_);
  try {
    const net::S3Response response = object.HeadObject(timeout);
    if (!response.ok()) {
      spdlog::debug("Reading {} failed: {}", url, response.error);
      return std::nullopt;
    }
    const auto metadata = response.Metadata();
    auto it = metadata.find(std::string(name));
    // Unlike a failed request, a missing entry is not logged.
    if (it == metadata.end()) return std::nullopt;
    return it->second;
  } catch (const std::runtime_error& e) {
    spdlog::debug("Reading {} failed: {}", url, e.what());
    return std::nullopt;
  }
}

}  // namespace torvy::cli::aws
