/*
 * Turns a bucket and key into an HTTP request and carries it out with libcurl. Settings come
 * through an environment lookup into a config, from which the object's address is worked out once
 * per request. The signature, the response and the transfer state are then made anew for each
 * attempt of the retry loop. While a transfer runs, libcurl's callbacks fill the response: headers
 * go into its map, a successful body into the string or the caller's file, and an error body into
 * a side buffer that supplies the error text.
 */
#include "torvy/base/net/s3_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "fmt/format.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/net/curl_easy.h"

namespace torvy::net {
namespace {

// Counts the first try as well, so a request is sent at most three times.
constexpr int kS3Attempts = 3;
constexpr std::string_view kMetaPrefix = "x-amz-meta-";

// Treats a variable that is set but empty as unset, so the next fallback is tried: with AWS_REGION
// empty, AWS_DEFAULT_REGION decides.
std::optional<std::string> NonEmpty(const base::EnvLookup& env,
                                    std::string_view name) {
  std::optional<std::string> value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::string Trim(std::string_view text) {
  while (!text.empty() && absl::ascii_isspace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && absl::ascii_isspace(text.back())) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// The keys of one profile of an INI-style credentials file.
std::map<std::string, std::string> ReadProfile(const std::string& path,
                                               std::string_view profile) {
  std::map<std::string, std::string> keys;
  // A file that cannot be opened makes the first getline fail, so it gives an empty map, just like
  // a missing profile.
  std::ifstream in(path);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    const std::string text = Trim(line);
    if (text.empty() || text[0] == '#' || text[0] == ';') continue;
    // Both brackets must be present, so the text has at least two characters and size() - 2 cannot
    // wrap around. The name inside is trimmed and compared with case: "[ dev ]" matches "dev",
    // "[Dev]" does not.
    if (text.front() == '[' && text.back() == ']') {
      inside =
          Trim(std::string_view(text).substr(1, text.size() - 2)) == profile;
      continue;
    }
    const size_t equals = text.find('=');
    if (!inside || equals == std::string::npos) continue;
    // Splits at the first '=' only, so "aws_session_token = ab==" keeps the value "ab==". A
    // repeated key takes its last value, also across two sections of the same name.
    keys[absl::AsciiStrToLower(Trim(text.substr(0, equals)))] =
        Trim(text.substr(equals + 1));
  }
  return keys;
}

struct S3UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string UrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  // A part the URL does not have, such as a port, comes back as an error code and becomes an empty
  // string. The flags are 0, so percent-encoding stays as written.
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) {
    return {};
  }
  std::string out(text);
  curl_free(text);
  return out;
}

// The host part of an IPv6 URL keeps its brackets, so the first character is enough to tell it;
// IPv4 needs a full parse. A bucket name cannot be put in front of either kind.
bool IsIpLiteralHost(const std::string& host) {
  if (!host.empty() && host.front() == '[') return true;
  in_addr ignored{};
  return inet_pton(AF_INET, host.c_str(), &ignored) == 1;
}

// Names that can stand as one label of a host name under TLS wildcards.
bool IsDnsLabel(std::string_view bucket) {
  // Dots are refused below as well: "my.data" would add two labels to the host, while a
  // certificate wildcard covers one.
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  if (bucket.front() == '-' || bucket.back() == '-') return false;
  for (const char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  return true;
}

// The service's "<Code>" and "<Message>" from an XML error body.
std::string XmlElement(std::string_view body, std::string_view name) {
  const std::string open = fmt::format("<{}>", name);
  const size_t start = body.find(open);
  if (start == std::string_view::npos) return {};
  const size_t end = body.find(fmt::format("</{}>", name), start);
  if (end == std::string_view::npos) return {};
  // For "<Code>NoSuchKey</Code>", start is 0, the opening tag has 6 characters and end is 15,
  // which leaves 15 - 0 - 6 = 9 characters. Entities are not decoded.
  return std::string(
      body.substr(start + open.size(), end - start - open.size()));
}

std::string ServiceError(long status, std::string_view body) {
  const std::string code = XmlElement(body, "Code");
  const std::string message = XmlElement(body, "Message");
  // The answer to a HEAD has no body, so its failures take this form, for example "HTTP 404".
  if (code.empty()) return fmt::format("HTTP {}", status);
  if (message.empty()) return fmt::format("{} (HTTP {})", code, status);
  return fmt::format("{}: {} (HTTP {})", code, message, status);
}

// The state that WriteBody needs during one attempt. It borrows the handle, the sink and the
// response, which must all outlive the transfer.
struct Transfer {
  CURL* handle = nullptr;
  std::FILE* sink = nullptr;
  S3Response* response = nullptr;
  std::string error_body = {};
  bool sink_failed = false;

  // Can be asked from the body callback because libcurl has read the status line by the time body
  // data arrives.
  bool Succeeding() const {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status < 300;
  }
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // An error document must not reach the sink or the response body, or the caller would take it
  // for the object's content. It is kept for ServiceError instead.
  if (!transfer->Succeeding()) {
    // Error documents are small; never let one grow without bound.
    if (transfer->error_body.size() < 65536) {
      transfer->error_body.append(data, length);
    }
    // Reports the data as consumed even when it was dropped; a smaller number would make libcurl
    // abort and hide the service's status.
    return length;
  }
  if (transfer->sink == nullptr) {
    transfer->response->body.append(data, length);
    return length;
  }
  if (std::fwrite(data, 1, length, transfer->sink) != length) {
    transfer->sink_failed = true;
    // A short count makes libcurl stop with CURLE_WRITE_ERROR. The flag lets Request() report a
    // file problem rather than the general curl text.
    return 0;
  }
  return length;
}

size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<S3Response*>(user);
  // The data has no terminating null, so the length must come from the arguments.
  const std::string_view line(data, size * count);
  // Each answer (after a "100 Continue", say) starts a new set.
  if (line.starts_with("HTTP/")) response->headers.clear();
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Lower-case names are what Header() and Metadata() rely on. Trimming also removes the line's
    // CR LF, and of headers with the same name the last one stays.
    response->headers[absl::AsciiStrToLower(Trim(line.substr(0, colon)))] =
        Trim(line.substr(colon + 1));
  }
  return size * count;
}

bool Retryable(CURLcode rc, long status) {
  // With a complete answer only the status counts: 503 is tried again, while 404 or a 301 goes
  // straight to the caller.
  if (rc == CURLE_OK) return status >= 500;
  // Name lookup, connection and local write failures are final; other transport errors, such as a
  // timeout, are retried.
  return rc != CURLE_COULDNT_RESOLVE_HOST && rc != CURLE_COULDNT_CONNECT &&
         rc != CURLE_WRITE_ERROR;
}

}  // namespace

std::optional<AwsCredentials> LoadAwsCredentials(std::string_view profile,
                                                 const base::EnvLookup& env) {
  const auto id = NonEmpty(env, "AWS_ACCESS_KEY_ID");
  const auto secret = NonEmpty(env, "AWS_SECRET_ACCESS_KEY");
  // The pair is taken whole or not at all: an id without a secret falls through to the file and is
  // never mixed with its keys.
  if (id && secret) {
    return AwsCredentials{*id, *secret,
                          NonEmpty(env, "AWS_SESSION_TOKEN").value_or("")};
  }
  std::string path;
  if (auto file = NonEmpty(env, "AWS_SHARED_CREDENTIALS_FILE")) {
    path = *file;
  } else if (auto home = NonEmpty(env, "HOME")) {
    path = *home + "/.aws/credentials";
  } else {
    return std::nullopt;
  }
  std::map<std::string, std::string> keys = ReadProfile(path, profile);
  // operator[] adds an empty value for an absent key, so absent and empty keys are treated alike,
  // and a profile without a session token yields an empty one.
  if (keys["aws_access_key_id"].empty() ||
      keys["aws_secret_access_key"].empty()) {
    return std::nullopt;
  }
  return AwsCredentials{keys["aws_access_key_id"],
                        keys["aws_secret_access_key"],
                        keys["aws_session_token"]};
}

S3Config DefaultS3Config(const base::EnvLookup& env, std::string_view profile) {
  S3Config config;
  config.profile = std::string(profile);
  // The more specific variable is asked first. When neither is set, the default of S3Config stays.
  if (auto region = NonEmpty(env, "AWS_REGION")) {
    config.region = *region;
  } else if (auto fallback = NonEmpty(env, "AWS_DEFAULT_REGION")) {
    config.region = *fallback;
  }
  if (auto endpoint = NonEmpty(env, "AWS_ENDPOINT_URL_S3")) {
    config.endpoint = *endpoint;
  } else if (auto general = NonEmpty(env, "AWS_ENDPOINT_URL")) {
    config.endpoint = *general;
  }
  config.credentials = LoadAwsCredentials(profile, env);
  return config;
}

S3Address S3ObjectAddress(const S3Config& config, std::string_view bucket,
                          std::string_view key) {
  std::string scheme = "https";
  std::string host = fmt::format("s3.{}.amazonaws.com", config.region);
  std::string port;
  std::string prefix;
  bool path_style = !IsDnsLabel(bucket);
  if (!config.endpoint.empty()) {
    const std::unique_ptr<CURLU, S3UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, config.endpoint.c_str(),
                             0) != CURLUE_OK) {
      base::ThrowUserException("S3 endpoint '{}' is not a valid URL",
                               config.endpoint);
    }
    scheme = absl::AsciiStrToLower(UrlPart(url.get(), CURLUPART_SCHEME));
    // The URL parser also accepts other schemes that libcurl supports, such as ftp, so they are
    // refused here.
    if (scheme != "http" && scheme != "https") {
      base::ThrowUserException("S3 endpoint '{}' is not an http or https URL",
                               config.endpoint);
    }
    host = UrlPart(url.get(), CURLUPART_HOST);
    port = UrlPart(url.get(), CURLUPART_PORT);
    prefix = UrlPart(url.get(), CURLUPART_PATH);
    while (prefix.ends_with('/')) prefix.pop_back();
    path_style = path_style || IsIpLiteralHost(host);
  }
  const std::string encoded_key = UriEncode(key, false);
  S3Address address;
  if (path_style) {
    address.canonical_uri =
        fmt::format("{}/{}/{}", prefix, UriEncode(bucket, true), encoded_key);
  } else {
    host = fmt::format("{}.{}", bucket, host);
    address.canonical_uri = fmt::format("{}/{}", prefix, encoded_key);
  }
  address.host = port.empty() ? host : fmt::format("{}:{}", host, port);
  // Built from the same canonical_uri that is signed, so the requested path and the signed path
  // cannot drift apart.
  address.url =
      fmt::format("{}://{}{}", scheme, address.host, address.canonical_uri);
  return address;
}

std::map<std::string, std::string> S3Response::Metadata() const {
  std::map<std::string, std::string> metadata;
  for (const auto& [name, value] : headers) {
    if (name.starts_with(kMetaPrefix)) {
      metadata[name.substr(kMetaPrefix.size())] = value;
    }
  }
  return metadata;
}

std::optional<std::string> S3Response::Header(
    const std::string& lower_name) const {
  // An exact lookup: the name must be passed in lower case, since that is how ReadHeader stores
  // it.
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

S3Response S3Client::HeadObject(std::string_view bucket, std::string_view key,
                                std::chrono::milliseconds timeout) const {
  return Request("HEAD", bucket, key, timeout, nullptr);
}

S3Response S3Client::GetObject(std::string_view bucket, std::string_view key,
                               std::chrono::milliseconds timeout,
                               std::FILE* sink) const {
  return Request("GET", bucket, key, timeout, sink);
}

S3Response S3Client::Request(std::string_view method, std::string_view bucket,
                             std::string_view key,
                             std::chrono::milliseconds timeout,
                             std::FILE* sink) const {
  S3Response response;
  S3Address address;
  internal::Easy easy;
  // A bad endpoint or a failure to get a handle is turned into a response with status 0, so
  // callers have one way to check for errors.
  try {
    address = S3ObjectAddress(config_, bucket, key);
    easy = internal::NewEasy();
  } catch (const std::exception& e) {
    response.error = e.what();
    return response;
  }
  CURL* handle = easy.get();
  spdlog::debug("S3 {} s3://{}/{} in {} at {}", method, bucket, key,
                config_.region, address.url);
  for (int attempt = 1;; ++attempt) {
    // Drops the headers and any partial body of the attempt before; WriteBody appends, so the old
    // part would otherwise stay in front of the new one.
    response = S3Response();
    Transfer transfer{handle, sink, &response};
    SigV4Request request{.method = std::string(method),
                         .canonical_uri = address.canonical_uri};
    request.headers["host"] = address.host;
    request.headers["x-amz-content-sha256"] = kEmptyPayloadSha256;
    std::vector<std::string> lines;
    if (config_.credentials) {
      // Taken anew for each attempt, so a retry is signed with the current time. The date and
      // token must be in the headers before SignV4 runs, as it signs the set it is given.
      request.headers["x-amz-date"] = AmzDateNow();
      if (!config_.credentials->session_token.empty()) {
        request.headers["x-amz-security-token"] =
            config_.credentials->session_token;
      }
      lines.push_back("Authorization: " + SignV4(request, *config_.credentials,
                                                 config_.region, "s3",
                                                 request.headers["x-amz-date"])
                                              .authorization);
    }
    for (const auto& [name, value] : request.headers) {
      lines.push_back(fmt::format("{}: {}", name, value));
    }
    curl_slist* list = nullptr;
    for (const std::string& line : lines) {
      list = curl_slist_append(list, line.c_str());
    }
    // libcurl does not copy the header list, so it has to live until the transfer is over.
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned(
        list, curl_slist_free_all);

    // Clears the options of the last attempt but keeps open connections for reuse.
    curl_easy_reset(handle);
    curl_easy_setopt(handle, CURLOPT_URL, address.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // The limit holds for each attempt, so a call with retries can take longer than `timeout`. The
    // low-speed options also end a transfer that stays under 1 byte per second for 60 seconds.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(timeout.count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
    // This is what makes libcurl send a HEAD; `method` otherwise serves the signature and the log.
    if (method == "HEAD") curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, ReadHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    CURLcode rc = CURLE_OK;
    try {
      internal::SetTlsOptions(handle);
      if (sink != nullptr) {
        // A retried transfer starts the file again.
        if (std::fseek(sink, 0, SEEK_SET) != 0 ||
            ::ftruncate(::fileno(sink), 0) != 0) {
          throw std::runtime_error(fmt::format(
              "cannot rewrite the target file: {}", std::strerror(errno)));
        }
      }
      rc = curl_easy_perform(handle);
    } catch (const std::exception& e) {
      response.status = 0;
      response.error = e.what();
      return response;
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    if (rc != CURLE_OK) {
      response.error = transfer.sink_failed
                           ? fmt::format("cannot write the target file: {}",
                                         std::strerror(errno))
                           : curl_easy_strerror(rc);
      // A transfer can break off after a 200 status line. Without this reset, ok() would be true
      // for a partial body.
      response.status = 0;
    } else if (!response.ok()) {
      response.error = ServiceError(response.status, transfer.error_body);
    }
    // The last bytes may still sit in the stream's buffer, so a full disk can show up only here.
    // Such a failure is final, like other write errors.
    if (sink != nullptr && rc == CURLE_OK && std::fflush(sink) != 0) {
      response.status = 0;
      response.error =
          fmt::format("cannot write the target file: {}", std::strerror(errno));
      return response;
    }
    if (attempt == kS3Attempts || !Retryable(rc, response.status)) {
      return response;
    }
    spdlog::debug("S3 request for s3://{}/{} failed ({}), retrying after {} s",
                  bucket, key, response.error, attempt);
    // The wait grows with the attempt: one unit after the first, two after the second. The third
    // returns above without waiting.
    std::this_thread::sleep_for(internal::RetryWaitUnit() * attempt);
  }
}

}  // namespace torvy::net
