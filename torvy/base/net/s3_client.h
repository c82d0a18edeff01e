// A small client of the S3 object-storage API on libcurl: HeadObject and
// GetObject, signed with AWS Signature Version 4 when credentials are
// found, unsigned otherwise.
//
// The configuration follows the usual AWS environment: the region from
// AWS_REGION or AWS_DEFAULT_REGION (else "us-east-1"); the endpoint from
// AWS_ENDPOINT_URL_S3 or AWS_ENDPOINT_URL (else the public regional one);
// credentials from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and
// AWS_SESSION_TOKEN, else from the profile of the shared credentials file
// (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials).
//
//   S3Client client(DefaultS3Config());
//   S3Response head = client.HeadObject("bucket", "dir/key", timeout);
//   if (head.ok()) head.Metadata();
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "torvy/base/hardware/env_switches.h"
#include "torvy/base/net/sigv4.h"

namespace torvy::net {

struct S3Config {
  std::string region = "us-east-1";
  // Scheme, host and optional port (and path prefix); empty for the public
  // regional endpoint.
  std::string endpoint;
  std::string profile = "default";
  // Requests go unsigned without them.
  std::optional<AwsCredentials> credentials;
};

// LoadAwsCredentials()
//
// The first credentials of the chain: the environment's pair (with its
// session token), then `profile` of the shared credentials file. Nothing
// when neither has both keys. Never logs a secret.
std::optional<AwsCredentials> LoadAwsCredentials(std::string_view profile,
                                                 const base::EnvLookup& env);

// DefaultS3Config()
//
// The configuration from the environment, with `profile`.
S3Config DefaultS3Config(const base::EnvLookup& env = base::GetEnv,
                         std::string_view profile = "default");

// Where one object's requests go.
struct S3Address {
  std::string url;            // what is requested
  std::string host;           // the Host header, with a non-default port
  std::string canonical_uri;  // the encoded path, as signed
};

// S3ObjectAddress()
//
// Virtual-host addressing ("bucket.host/key") on the public endpoint and on
// named endpoints, path style ("host/bucket/key") on IP endpoints and for
// bucket names that cannot be a host name part. Throws
// base::UserException for an endpoint that is no http or https URL.
S3Address S3ObjectAddress(const S3Config& config, std::string_view bucket,
                          std::string_view key);

struct S3Response {
  // The HTTP status; 0 when the transfer failed.
  long status = 0;
  // Names in lower case.
  std::map<std::string, std::string> headers;
  // The body of a successful GetObject into a string.
  std::string body;
  // What went wrong, for failures: the service's error code and message,
  // or the transport's error text.
  std::string error;

  bool ok() const { return status >= 200 && status < 300; }
  // The "x-amz-meta-" headers, without that prefix.
  std::map<std::string, std::string> Metadata() const;
  // The header's value, if present.
  std::optional<std::string> Header(const std::string& lower_name) const;
};

class S3Client {
 public:
  explicit S3Client(S3Config config) : config_(std::move(config)) {}

  // Failures come back in the response; transport errors and server errors
  // (5xx) are retried up to three attempts. Throws nothing but
  // std::bad_alloc.
  S3Response HeadObject(std::string_view bucket, std::string_view key,
                        std::chrono::milliseconds timeout) const;
  // The body goes to `sink` when given (only a successful answer's body;
  // the file is rewound and truncated before each attempt), else into
  // S3Response::body.
  S3Response GetObject(std::string_view bucket, std::string_view key,
                       std::chrono::milliseconds timeout,
                       std::FILE* sink = nullptr) const;

  const S3Config& config() const { return config_; }

 private:
  S3Response Request(std::string_view method, std::string_view bucket,
                     std::string_view key, std::chrono::milliseconds timeout,
                     std::FILE* sink) const;

  S3Config config_;
};

}  // namespace torvy::net
