// Test helper: runs test_s3_server.py (an S3-style server on 127.0.0.1 that
// checks request signatures itself) with a JSON configuration, for the
// life of the object. Header-only; for tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "torvy/base/net/curl_downloader.h"
#include "torvy/test_support/python_server.h"

namespace torvy::net::testing {

class TestS3Server {
 public:
  // `config` as test_s3_server.py describes; written into `scratch`.
  TestS3Server(const std::string& config, const std::filesystem::path& scratch)
      : server_("torvy/base/net/test_s3_server.py",
                {WriteConfig(config, scratch)}) {}
  TestS3Server(const TestS3Server&) = delete;
  TestS3Server& operator=(const TestS3Server&) = delete;

  std::string endpoint() const {
    return fmt::format("http://127.0.0.1:{}", port());
  }
  int port() const { return server_.port(); }

  // The requests so far, one JSON object each: method, bucket, key, region
  // (of a valid signature, else null), signed, host, token.
  std::vector<std::string> Requests() const {
    const std::string text = CurlDownloader(endpoint() + "/__requests")
                                 .DownloadToString(std::chrono::seconds(10));
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

 private:
  static std::string WriteConfig(const std::string& config,
                                 const std::filesystem::path& scratch) {
    const std::string path = (scratch / "s3_server.json").string();
    std::ofstream(path) << config;
    return path;
  }

  test_support::PythonServer server_;
};

}  // namespace torvy::net::testing
