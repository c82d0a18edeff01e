// The process's object-storage set-up, and the client through which the
// release lookup reads objects of the public release bucket.
//
//   static const aws::Client client;  // once per process
//   aws::S3 s3(client);
//   auto version = s3.GetMetadata("bucket", "releases/latest",
//   "release-version");
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace torvy::net {
struct S3Config;
}  // namespace torvy::net

namespace torvy::cli::aws {

// Client
//
// Sets up libcurl's global state before any thread transfers, and reads the
// object-storage configuration (region, endpoint, credentials) from the
// environment once. Keep one for the process, as a function-local static.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const net::S3Config& config() const { return *config_; }

 private:
  std::unique_ptr<net::S3Config> config_;
};

// S3
//
// An object-storage client on the process's configuration.
class S3 {
 public:
  explicit S3(const Client& client);
  ~S3();

  // GetMetadata()
  //
  // The user metadata `name` of the object, from a HEAD request that
  // follows the bucket's region; nothing when the object or the entry is
  // missing or the request fails (logged).
  std::optional<std::string> GetMetadata(
      std::string_view bucket, std::string_view key, std::string_view name,
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  std::unique_ptr<net::S3Config> config_;
};

}  // namespace torvy::cli::aws
