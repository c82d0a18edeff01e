/*
 * Runs HTTP transfers on libcurl easy handles and turns their outcomes into return values or
 * exceptions. A call takes a fresh handle, sets its URL, time-outs, TLS and callbacks, and hands
 * it to CurlWithRetries, which decides between success, another attempt and a throw. One handle
 * and its callback data serve all attempts of a call, so that data must outlive CurlWithRetries;
 * rewinding the output file or the upload body is left to callbacks that libcurl invokes. The
 * overall time-out comes from the caller for downloads and is fixed for uploads.
 */
#include "torvy/base/net/curl_downloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "fmt/format.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/net/curl_easy.h"

namespace torvy::net {
namespace fs = std::filesystem;
namespace {

constexpr long kUploadTimeoutMs = 60000;
// Counts the first try, so a call waits at most twice.
constexpr int kDownloadAttempts = 3;

using internal::Easy;

Easy NewEasyOrThrow() { return internal::NewEasy(); }

void SetStallLimits(CURL* handle) {
  const StallLimits limits = GetStallLimits();
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(limits.connect.count()));
  // Together with LOW_SPEED_TIME this aborts a transfer that stays below 1 byte per second for
  // limits.stall seconds, 30 by default.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(limits.stall.count()));
}

// Options every transfer shares: TLS verification with our trust store,
// time-outs without signals, stall detection, and redirects (where
// followed) only to http and https.
void SetCommonOptions(CURL* handle, const std::string& url,
                      std::chrono::milliseconds timeout) {
  // libcurl copies string options, so the caller's string need not outlive this call.
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  SetStallLimits(handle);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(timeout.count()));
  internal::SetTlsOptions(handle);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

// Stays 0 when no HTTP answer arrived, so a pure transport failure never looks like an error
// status to CurlWithRetries.
long ResponseCode(CURL* handle) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// The scheme, host and port of `url`, for messages that name the server.
std::string ServerOf(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  return url.substr(0, end);
}

// A stall or a connect time-out, told apart from the overall time-out by
// libcurl's message (all three are CURLE_OPERATION_TIMEDOUT).
bool IsStall(CURLcode rc, std::string_view message) {
  return rc == CURLE_OPERATION_TIMEDOUT &&
         (message.starts_with("Operation too slow") ||
          message.starts_with("Connection timed out") ||
          message.starts_with("SSL connection timeout"));
}

[[noreturn]] void ThrowStall(const std::string& url, std::string_view message,
                             std::string_view operation) {
  throw StalledServerException(
      fmt::format("The server {} stalled during {} of {}: {}", ServerOf(url),
                  operation, url, message));
}

[[noreturn]] void ThrowTransportError(CURLcode rc, const std::string& url,
                                      std::string_view operation) {
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    throw DownloadTimeoutException(
        fmt::format("Timed out during {} for {}", operation, url));
  }
  throw std::runtime_error(
      fmt::format("Curl Error: {} for {}", curl_easy_strerror(rc), url));
}

// Performs the prepared transfer up to three times. Connection failures and
// unknown hosts fail at once, HTTP error statuses are never retried.
void CurlWithRetries(CURL* handle, const std::string& url,
                     std::string_view operation) {
  char error[CURL_ERROR_SIZE];
  for (int attempt = 1;; ++attempt) {
    // libcurl may leave the buffer untouched, so it is emptied first; otherwise IsStall could read
    // the message of an earlier attempt.
    error[0] = '\0';
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    const CURLcode rc = curl_easy_perform(handle);
    // The handle outlives this stack array, so the pointer is taken back before the function can
    // return or throw.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    // Tested before the attempt count, so a stall ends the call even on the first attempt.
    if (IsStall(rc, error)) ThrowStall(url, error, operation);
    if (rc == CURLE_OK || attempt == kDownloadAttempts) {
      // libcurl reports CURLE_OK for a 404 here, since CURLOPT_FAILONERROR is not set; the status
      // check is what turns it into an exception. On the last attempt a status of 400 or above
      // also takes precedence over the transport error.
      const long status = ResponseCode(handle);
      if (status >= 400) {
        throw std::runtime_error(fmt::format("HTTP {} '{}'", status, url));
      }
      if (rc == CURLE_OK) return;
      ThrowTransportError(rc, url, operation);
    }
    if (rc == CURLE_COULDNT_CONNECT) {
      base::ThrowUserException(
          "Could resolve but could not establish connection to host of {}",
          url);
    }
    if (rc == CURLE_COULDNT_RESOLVE_HOST) {
      base::ThrowUserException("Could not resolve host for {}", url);
    }
    spdlog::debug("Download failed for {} (code {}), retrying after {} seconds",
                  url, static_cast<int>(rc), attempt);
    // With the default unit of 1000 ms this waits 1 s after the first attempt and 2 s after the
    // second, as the log message says.
    std::this_thread::sleep_for(internal::RetryWaitUnit() * attempt);
  }
}

size_t AppendToStream(char* data, size_t size, size_t count, void* user) {
  static_cast<std::ostringstream*>(user)->write(
      data, static_cast<std::streamsize>(size * count));
  // libcurl treats a count other than the one it passed as a write error and aborts the transfer.
  return size * count;
}

// libcurl calls this once per header line, including the status line and the closing blank line,
// both of which ParseHeaderLine drops.
size_t ParseHeader(char* data, size_t size, size_t count, void* user) {
  ParseHeaderLine(
      std::string_view(data, size * count),
      *static_cast<absl::flat_hash_map<std::string, std::string>*>(user));
  return size * count;
}

// Position in an upload body that it does not own. UploadReadFunction advances done, the seek
// callback in Upload sets it back, and done never exceeds total.
struct UploadCursor {
  const char* data;
  size_t total;
  size_t done = 0;
};

size_t UploadReadFunction(char* buffer, size_t size, size_t count, void* user) {
  auto* cursor = static_cast<UploadCursor*>(user);
  const size_t remaining = cursor->total - cursor->done;
  // Returning 0 tells libcurl that the body is complete.
  if (remaining == 0) return 0;
  // libcurl's buffer bounds the chunk: 100000 bytes with a 65536 byte buffer go out as 65536, then
  // 34464, then 0.
  const size_t chunk = std::min(remaining, size * count);
  spdlog::trace("Upload progress -- total={}, done={}, chunk_size={}",
                cursor->total, cursor->done, chunk);
  std::memcpy(buffer, cursor->data + cursor->done, chunk);
  cursor->done += chunk;
  return chunk;
}

// The value travels through a variadic call, so T must already be the type the option expects: 1L
// for a long option, not 1.
template <typename T>
void SetChecked(CURL* handle, CURLoption option, T value) {
  if (curl_easy_setopt(handle, option, value) != CURLE_OK) {
    throw std::runtime_error(
        fmt::format("curl_easy_setopt failed to apply option {}",
                    static_cast<int>(option)));
  }
}

}  // namespace

// The environment variable can lower the limits but not raise them: "5" gives 5 s for both, "20"
// keeps connect at 10 s and sets stall to 20 s. Unset, non-numeric, zero and negative values leave
// the defaults.
StallLimits GetStallLimits() {
  StallLimits limits{std::chrono::seconds(10), std::chrono::seconds(30)};
  const char* text = std::getenv("TORVY_TEST_NET_STALL_SECONDS");
  const long seconds = text == nullptr ? 0 : std::strtol(text, nullptr, 10);
  if (seconds > 0) {
    limits.connect = std::min(limits.connect, std::chrono::seconds(seconds));
    limits.stall = std::min(limits.stall, std::chrono::seconds(seconds));
  }
  return limits;
}

void ParseHeaderLine(std::string_view line,
                     absl::flat_hash_map<std::string, std::string>& headers) {
  // Drops the CR LF without looking at it, so a line passed without one would lose its last two
  // characters.
  if (line.size() >= 2) line.remove_suffix(2);
  const size_t colon = line.find(": ");
  // Leaves out the status line and the blank line, and also "X-Test:c", which has no space after
  // the colon.
  if (colon == std::string_view::npos) return;
  std::string_view value = line.substr(colon + 2);
  // "X-Test: a: b" yields "a". Without a second ": " find returns npos and the value is kept
  // whole.
  value = value.substr(0, value.find(": "));
  if (value.empty()) return;
  headers.try_emplace(std::string(line.substr(0, colon)), std::string(value));
}

bool CurlDownloader::Exists(std::chrono::milliseconds timeout) {
  try {
    Easy easy = NewEasyOrThrow();
    SetCommonOptions(easy.get(), url(), timeout);
    curl_easy_setopt(easy.get(), CURLOPT_NETRC, CURL_NETRC_OPTIONAL);
    // Makes the request a HEAD, so no body is transferred.
    curl_easy_setopt(easy.get(), CURLOPT_NOBODY, 1L);
    CurlWithRetries(easy.get(), url(), "download");
    return true;
  } catch (const std::runtime_error& e) {
    // A refused connection and an error status both end here, so false means that the URL could
    // not be confirmed, not that the server denied having it.
    spdlog::debug("{} does not exist: {}", url(), e.what());
    return false;
  }
}

std::string CurlDownloader::DownloadToString(
    std::chrono::milliseconds timeout) {
  return GetWithHeaders(timeout, false).body;
}

HttpResponse CurlDownloader::GetWithHeaders(std::chrono::milliseconds timeout,
                                            bool collect_headers) {
  Easy easy = NewEasyOrThrow();
  HttpResponse response;
  std::ostringstream body;
  SetCommonOptions(easy.get(), url(), timeout);
  curl_easy_setopt(easy.get(), CURLOPT_NETRC, CURL_NETRC_OPTIONAL);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, AppendToStream);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  if (collect_headers) {
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, ParseHeader);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &response.headers);
  }
  CurlWithRetries(easy.get(), url(), "download");
  // Below 400 at this point, because CurlWithRetries throws for higher ones.
  response.status = ResponseCode(easy.get());
  response.body = std::move(body).str();
  return response;
}

void CurlDownloader::DownloadFile(const fs::path& target,
                                  std::chrono::milliseconds timeout) {
  try {
    Easy easy = NewEasyOrThrow();
    base::File file =
        base::File::Open(target, O_WRONLY | O_CREAT | O_TRUNC, "wb");
    SetCommonOptions(easy.get(), url(), timeout);
    curl_easy_setopt(easy.get(), CURLOPT_NETRC, CURL_NETRC_OPTIONAL);
    curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 1L);
    // A null callback restores libcurl's default writer, which passes WRITEDATA to fwrite and
    // therefore needs a FILE*.
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, nullptr);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, file.stream());
    // A retried transfer starts the file again instead of appending.
    // libcurl's own writer keeps writing at the stream's position, so each
    // attempt rewinds and truncates first.
    curl_easy_setopt(
        easy.get(), CURLOPT_PREREQFUNCTION,
        +[](void* user, char*, char*, int, int) -> int {
          // Runs once the connection is up and before the request is sent, which includes each
          // request that follows a redirect.
          auto* f = static_cast<base::File*>(user);
          try {
            f->Seek(0, SEEK_SET);
            f->Truncate();
          } catch (const std::exception&) {
            // An exception must not unwind through libcurl's C frames, so it becomes an abort code
            // that fails the transfer.
            return CURL_PREREQFUNC_ABORT;
          }
          return CURL_PREREQFUNC_OK;
        });
    curl_easy_setopt(easy.get(), CURLOPT_PREREQDATA, &file);
    CurlWithRetries(easy.get(), url(), "download");
    // Closed inside the try, so an exception from closing also removes the target.
    file.Close();
  } catch (...) {
    // The error of the removal is dropped so that the original exception reaches the caller. The
    // target goes even if a file stood there before the call.
    std::error_code ignored;
    fs::remove(target, ignored);
    throw;
  }
}

void Upload(const std::string& url, std::string_view body) {
  spdlog::trace("Uploading {} bytes, timeout_ms={}", body.size(),
                kUploadTimeoutMs);
  Easy easy = NewEasyOrThrow();
  CURL* handle = easy.get();
  // Holds a pointer into body, whose bytes must stay valid until CurlWithRetries returns.
  UploadCursor cursor{body.data(), body.size()};
  SetChecked(handle, CURLOPT_URL, url.c_str());
  SetChecked(handle, CURLOPT_UPLOAD, 1L);
  SetChecked(handle, CURLOPT_FOLLOWLOCATION, 1L);
  SetChecked(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  SetStallLimits(handle);
  SetChecked(handle, CURLOPT_NOSIGNAL, 1L);
  SetChecked(handle, CURLOPT_TIMEOUT_MS, kUploadTimeoutMs);
  internal::SetTlsOptions(handle);
  // Announces the length up front, and 0 for an empty body.
  SetChecked(handle, CURLOPT_INFILESIZE, static_cast<long>(body.size()));
  // The answer's body is not wanted.
  SetChecked(
      handle, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) -> size_t {
        // Claims every byte as consumed, since a smaller count would abort the transfer.
        return size * count;
      });
  SetChecked(handle, CURLOPT_READDATA, &cursor);
  SetChecked(handle, CURLOPT_READFUNCTION, UploadReadFunction);
  // A retried transfer sends the body from its start again.
  SetChecked(handle, CURLOPT_SEEKDATA, &cursor);
  SetChecked(
      handle, CURLOPT_SEEKFUNCTION,
      +[](void* user, curl_off_t offset, int origin) -> int {
        auto* c = static_cast<UploadCursor*>(user);
        // An offset equal to total is accepted; the next read then reports the end of the body.
        if (origin != SEEK_SET || offset < 0 ||
            static_cast<size_t>(offset) > c->total) {
          return CURL_SEEKFUNC_CANTSEEK;
        }
        c->done = static_cast<size_t>(offset);
        return CURL_SEEKFUNC_OK;
      });
  CurlWithRetries(handle, url, "upload");
}

}  // namespace torvy::net
