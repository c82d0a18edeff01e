// AWS Signature Version 4 for requests without a body: the canonical
// request, the string to sign, the derived signing key and the
// Authorization header built from them.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace torvy::net {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys

  friend bool operator==(const AwsCredentials&,
                         const AwsCredentials&) = default;
};

// The SHA-256 digest of an empty payload, in hexadecimal.
inline constexpr char kEmptyPayloadSha256[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct SigV4Request {
  std::string method;
  // The path exactly as sent: already URI-encoded, "/" kept.
  std::string canonical_uri;
  // Name to value, names in lower case; "host" and "x-amz-date" among them.
  // All of them are signed.
  std::map<std::string, std::string> headers = {};
  std::string payload_sha256 = kEmptyPayloadSha256;
};

struct SigV4Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;      // hexadecimal
  std::string authorization;  // the Authorization header's value
};

// SignV4()
//
// Signs `request` (no query string) for `region` and `service` at
// `amz_date` ("YYYYMMDDTHHMMSSZ", the request's x-amz-date).
SigV4Signature SignV4(const SigV4Request& request,
                      const AwsCredentials& credentials,
                      std::string_view region, std::string_view service,
                      std::string_view amz_date);

// UriEncode()
//
// Percent-encodes every byte but the unreserved A-Z a-z 0-9 - . _ ~, and
// "/" unless `encode_slash`, with upper-case hexadecimal digits.
std::string UriEncode(std::string_view text, bool encode_slash);

// The current time as "YYYYMMDDTHHMMSSZ".
std::string AmzDateNow();

}  // namespace torvy::net
