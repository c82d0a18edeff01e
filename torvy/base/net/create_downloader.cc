#include <memory>
#include <string>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/net/curl_downloader.h"
#include "torvy/base/net/downloader.h"

namespace torvy::net {

std::unique_ptr<Downloader> CreateDownloader(std::string url) {
  if (url.starts_with("s3://")) {
    // The object-storage downloader (region redirects over the AWS SDK)
    // plugs in here; until it exists such URLs fail clearly, not through
    // libcurl's "unsupported protocol".
    base::ThrowUserException(
        "Downloads from S3 are not supported yet; cannot download {}", url);
  }
  return std::make_unique<CurlDownloader>(std::move(url));
}

}  // namespace torvy::net
