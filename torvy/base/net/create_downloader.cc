#include <memory>
#include <string>
#include <utility>

#include "fmt/format.h"
#include "torvy/base/net/curl_downloader.h"
#include "torvy/base/net/downloader.h"
#include "torvy/base/net/s3_client.h"
#include "torvy/base/net/s3_downloader.h"

namespace torvy::net {

std::unique_ptr<Downloader> CreateDownloader(std::string url) {
  if (!url.starts_with("s3://")) {
    return std::make_unique<CurlDownloader>(std::move(url));
  }
  auto [bucket, key] = ParseS3Url(url);
  // Must be formatted before the next statement moves bucket and key away.
  std::string rebuilt = fmt::format("s3://{}/{}", bucket, key);
  return std::make_unique<S3Downloader>(std::move(rebuilt), std::move(bucket),
                                        std::move(key), DefaultS3Config());
}

}  // namespace torvy::net
