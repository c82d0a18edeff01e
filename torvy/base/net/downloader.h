// Downloads from URLs through one small interface bound to a single URL, and
// the choice of the realisation for a URL. The HTTP realisation is in
// curl_downloader.h; archive download and extraction in archive.h.
//
//   std::unique_ptr<Downloader> downloader = CreateDownloader(url);
//   downloader->DownloadFile(target, std::chrono::minutes(10));
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace torvy::net {

// A transfer ended by its overall time-out on its last attempt.
class DownloadTimeoutException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A server that did not finish connecting (TCP and TLS) within the connect
// limit, or sent less than 1 byte/s for the stall limit; never retried, as a
// stalled server rarely recovers within another attempt. The message names
// the server.
class StalledServerException : public DownloadTimeoutException {
 public:
  using DownloadTimeoutException::DownloadTimeoutException;
};

// Limits on a server that accepts and then stalls, for every outside call:
// connecting (with the TLS handshake) within `connect`, then at least
// 1 byte/s over `stall`. TORVY_TEST_NET_STALL_SECONDS shortens both for
// tests.
struct StallLimits {
  std::chrono::seconds connect;
  std::chrono::seconds stall;
};
StallLimits GetStallLimits();

// Fetches one URL.
class Downloader {
 public:
  explicit Downloader(std::string url) : url_(std::move(url)) {}
  virtual ~Downloader() = default;
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // Whether the URL answers a HEAD request. Failures answer false; only the
  // object-storage downloader throws, after too many region redirects.
  virtual bool Exists(std::chrono::milliseconds timeout) = 0;
  // The whole body.
  virtual std::string DownloadToString(std::chrono::milliseconds timeout) = 0;
  // Writes the body to `target` (created or truncated); leaves no file at
  // `target` when it throws.
  virtual void DownloadFile(const std::filesystem::path& target,
                            std::chrono::milliseconds timeout) = 0;

  const std::string& url() const { return url_; }

 private:
  std::string url_;
};

// CreateDownloader()
//
// The downloader for `url`: "s3://bucket/key" addresses (case-sensitive) get
// the object-storage downloader (s3_downloader.h) on the environment's
// configuration, every other URL the HTTP downloader. Throws
// base::UserException for an "s3://" URL without a bucket or key. Never
// returns null.
std::unique_ptr<Downloader> CreateDownloader(std::string url);

}  // namespace torvy::net
