// The downloader of "s3://bucket/key" objects, following a bucket into its
// own region when the service answers 301 with "x-amz-bucket-region".
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "torvy/base/net/downloader.h"
#include "torvy/base/net/s3_client.h"

namespace torvy::net {

class S3Downloader : public Downloader {
 public:
  // `url` is the rebuilt "s3://{bucket}/{key}".
  S3Downloader(std::string url, std::string bucket, std::string key,
               S3Config config);

  // False for any failure; throws base::ExternalException after three
  // region redirects in a row.
  bool Exists(std::chrono::milliseconds timeout) override;
  // Throw base::ExternalException "Unable to download {}: {}", or
  // "Encounted too many redirects while downloading {}" after three region
  // redirects in a row. DownloadFile leaves no file behind when it throws.
  std::string DownloadToString(std::chrono::milliseconds timeout) override;
  void DownloadFile(const std::filesystem::path& target,
                    std::chrono::milliseconds timeout) override;

  // HeadObject()
  //
  // The final answer to a HEAD request of the object, after region
  // redirects; throws as Exists().
  S3Response HeadObject(std::chrono::milliseconds timeout);

  const std::string& bucket() const { return bucket_; }
  const std::string& key() const { return key_; }
  // Changed by region redirects, and kept for later calls.
  const S3Config& config() const { return config_; }

 private:
  template <typename Send>
  S3Response WithRedirects(Send send);

  std::string bucket_;
  std::string key_;
  S3Config config_;
};

// ParseS3Url()
//
// The bucket and key of "s3://bucket/key", percent-decoded; user
// information, port, query and fragment are dropped. Throws
// base::UserException for a URL the URL parser refuses or one without a
// bucket or key.
std::pair<std::string, std::string> ParseS3Url(const std::string& url);

}  // namespace torvy::net
