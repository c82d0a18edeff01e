/*
 * Maps an S3 URL to a bucket and key and fetches the object through S3Client, repeating a request
 * when the service names another region for the bucket. The existence check, the download to a
 * string and the download to a file all go through one redirect loop, which differs only in the
 * call it is handed. That loop writes the new region into the shared config, so later calls start
 * in the right place.
 */
#include "torvy/base/net/s3_downloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <system_error>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"

namespace torvy::net {
namespace fs = std::filesystem;
namespace {

// Counts requests, not redirects: the third 301 in a row ends the loop with an exception.
constexpr int kMaxRequests = 3;

struct S3DownloadUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string DecodedPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, CURLU_URLDECODE) != CURLUE_OK ||
      text == nullptr) {
    return {};
  }
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::pair<std::string, std::string> ParseS3Url(const std::string& url) {
  const std::unique_ptr<CURLU, S3DownloadUrlDeleter> parsed(curl_url());
  if (!parsed) throw std::bad_alloc();
  // libcurl has no "s3" scheme of its own, so without this flag the parser would refuse the URL.
  const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    base::ThrowUserException("Invalid S3 URL '{}': {}", url,
                             curl_url_strerror(rc));
  }
  std::string bucket = DecodedPart(parsed.get(), CURLUPART_HOST);
  std::string path = DecodedPart(parsed.get(), CURLUPART_PATH);
  if (bucket.empty()) {
    base::ThrowUserException("S3 URL '{}' names no bucket", url);
  }
  std::string key = path.empty() ? path : path.substr(1);
  if (key.empty()) {
    base::ThrowUserException("S3 URL '{}' names no object", url);
  }
  return {std::move(bucket), std::move(key)};
}

S3Downloader::S3Downloader(std::string url, std::string bucket, std::string key,
                           S3Config config)
    : Downloader(std::move(url)),
      bucket_(std::move(bucket)),
      key_(std::move(key)),
      config_(std::move(config)) {}

template <typename Send>
S3Response S3Downloader::WithRedirects(Send send) {
  for (int request = 1;; ++request) {
    // Each pass builds a client from config_, so a region changed below takes effect in the next
    // request.
    S3Response response = send(S3Client(config_));
    const std::optional<std::string> region =
        response.Header("x-amz-bucket-region");
    // A 301 that names no region cannot be followed here and goes back to the caller as a failed
    // response.
    if (response.status != 301 || !region || region->empty()) {
      return response;
    }
    spdlog::debug("{} lives in region {}, not {}", url(), *region,
                  config_.region);
    // On the public endpoint this changes both the host name and the signature; with a configured
    // endpoint the host stays and only the signing region changes.
    config_.region = *region;
    if (request == kMaxRequests) {
      throw base::ExternalException(fmt::format(
          "Encounted too many redirects while downloading {}", url()));
    }
  }
}

S3Response S3Downloader::HeadObject(std::chrono::milliseconds timeout) {
  return WithRedirects([&](const S3Client& client) {
    return client.HeadObject(bucket_, key_, timeout);
  });
}

bool S3Downloader::Exists(std::chrono::milliseconds timeout) {
  const S3Response response = HeadObject(timeout);
  if (!response.ok()) {
    spdlog::debug("{} does not exist: {}", url(), response.error);
  }
  return response.ok();
}

std::string S3Downloader::DownloadToString(std::chrono::milliseconds timeout) {
  S3Response response = WithRedirects([&](const S3Client& client) {
    return client.GetObject(bucket_, key_, timeout);
  });
  if (!response.ok()) {
    throw base::ExternalException(
        fmt::format("Unable to download {}: {}", url(), response.error));
  }
  // A member of a local object is not moved implicitly, so without std::move the whole body would
  // be copied.
  return std::move(response.body);
}

void S3Downloader::DownloadFile(const fs::path& target,
                                std::chrono::milliseconds timeout) {
  try {
    // Opened once for all requests. The client empties the file before each attempt and keeps
    // error bodies out of it, so redirects and retries can share the stream.
    base::File file =
        base::File::Open(target, O_WRONLY | O_CREAT | O_TRUNC, "wb");
    const S3Response response = WithRedirects([&](const S3Client& client) {
      return client.GetObject(bucket_, key_, timeout, file.stream());
    });
    if (!response.ok()) {
      throw base::ExternalException(
          fmt::format("Unable to download {}: {}", url(), response.error));
    }
    // Closed inside the try block, so an exception thrown here also removes the file.
    file.Close();
  } catch (...) {
    std::error_code ignored;
    // The error_code overload does not throw on a failed removal, so the exception that led here
    // is the one the caller gets.
    fs::remove(target, ignored);
    throw;
  }
}

}  // namespace torvy::net
