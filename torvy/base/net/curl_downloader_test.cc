/*
 * Drives the downloader, the upload and the header parser against local servers that answer with
 * scripted statuses, delays, truncated bodies or silence. The fixture shortens the retry wait for
 * each test and gives it a server and a temporary directory. Most expectations pair the visible
 * result with the number of requests the server saw, because that count is what tells a retried
 * failure from one that ended at once. CreateDownloader's choice of class is checked at the end
 * without any transfer.
 */
#include "torvy/base/net/curl_downloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/net/downloader.h"
#include "torvy/base/net/test_http_server.h"
#include "torvy/base/net/test_stalling_server.h"
#include "torvy/base/version/log_capture_test_util.h"

namespace torvy::net {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestHttpServer;
using testing::TestResponse;

constexpr milliseconds kTimeout{5000};

std::string ReadDownload(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CurlDownloaderTest : public ::testing::Test {
 protected:
  // The unit is global to the process, so TearDown has to put back the default of 1000 ms for
  // tests that run later. With 5 ms the two waits take 5 and 10 ms.
  void SetUp() override {
    internal::SetRetryWaitUnitForTesting(milliseconds(5));
  }
  void TearDown() override {
    internal::SetRetryWaitUnitForTesting(milliseconds(1000));
  }

  TestHttpServer server_;
  base::AutoDeleteDir tmp_ = base::AutoDeleteDir::Create("curl_test");
};

TEST_F(CurlDownloaderTest, ErrorStatusFailsAtOnce) {
  CurlDownloader downloader(server_.Url("/missing"));
  try {
    downloader.DownloadToString(kTimeout);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // Nothing was registered for this path, so the server answers 404. The exact text is compared
    // because the status and the quoted URL are part of the documented message.
    EXPECT_EQ(e.what(), fmt::format("HTTP 404 '{}'", downloader.url()));
  }
  // An HTTP error is an answer, not a transport failure, so there is no second request.
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_FALSE(downloader.Exists(kTimeout));
  // Exists asks for no body, which libcurl sends as HEAD.
  EXPECT_EQ(server_.requests().back().method, "HEAD");
}

TEST_F(CurlDownloaderTest, OnlyFileDownloadsFollowRedirects) {
  server_.Serve("/old", {.status = 301,
                         .body = "moved",
                         .headers = {{"Location", server_.Url("/new")}}});
  server_.Serve("/new", {.body = "content"});
  CurlDownloader downloader(server_.Url("/old"));
  const HttpResponse moved = downloader.GetWithHeaders(kTimeout, true);
  EXPECT_EQ(moved.body, "moved");
  // The caller tells a redirect's body from the content by its status.
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(CurlDownloader(server_.Url("/new"))
                .GetWithHeaders(kTimeout, false)
                .status,
            200);
  // The 301 itself counts as existing, because it is below 400 and Exists does not follow it.
  EXPECT_TRUE(downloader.Exists(kTimeout));
  const fs::path target = tmp_.path() / "file";
  downloader.DownloadFile(target, kTimeout);
  // "content" rather than "moved" shows that DownloadFile went on to the new location.
  EXPECT_EQ(ReadDownload(target), "content");
}

TEST_F(CurlDownloaderTest, RedirectsLeaveOnlyForHttp) {
  const fs::path secret = tmp_.path() / "secret";
  // The file has to exist, so that the failure below comes from the refused protocol and not from
  // a missing file.
  std::ofstream(secret) << "local file";
  for (const std::string& location :
       {"file://" + secret.string(), std::string("ftp://127.0.0.1/x")}) {
    SCOPED_TRACE(location);
    server_.Serve("/jump",
                  {.status = 302, .headers = {{"Location", location}}});
    const fs::path target = tmp_.path() / "out";
    EXPECT_THROW(
        CurlDownloader(server_.Url("/jump")).DownloadFile(target, kTimeout),
        std::runtime_error);
    // DownloadFile opens the target before the transfer starts, so its absence shows that the
    // clean-up ran.
    EXPECT_FALSE(fs::exists(target));
  }
}

TEST_F(CurlDownloaderTest, TransportErrorsAreRetriedWithGrowingWaits) {
  // Two answers break off 10 bytes short of the announced length, which libcurl reports as
  // CURLE_PARTIAL_FILE, code 18; the third is complete.
  server_.Script("/flaky", {{.body = "part", .missing_bytes = 10},
                            {.body = "part", .missing_bytes = 10},
                            {.body = "the whole body"}});
  base::LogCapture log;
  // The retry message is logged at debug level and would not be captured at a higher one.
  spdlog::set_level(spdlog::level::debug);
  const fs::path target = tmp_.path() / "file";
  CurlDownloader(server_.Url("/flaky")).DownloadFile(target, kTimeout);
  // Each attempt starts the file again rather than appending to it.
  EXPECT_EQ(ReadDownload(target), "the whole body");
  EXPECT_EQ(server_.request_count(), 3u);
  const std::string url = server_.Url("/flaky");
  // The message counts in wait units and calls them seconds, so it says 1 and 2 although the
  // fixture's waits last milliseconds.
  EXPECT_THAT(log.text(),
              HasSubstr(fmt::format("Download failed for {} (code 18), "
                                    "retrying after 1 seconds",
                                    url)));
  EXPECT_THAT(log.text(),
              HasSubstr(fmt::format("Download failed for {} (code 18), "
                                    "retrying after 2 seconds",
                                    url)));
}

TEST_F(CurlDownloaderTest, PersistentTransportErrorGivesUpAfterThree) {
  server_.Serve("/broken", {.body = "part", .missing_bytes = 10});
  const std::string url = server_.Url("/broken");
  try {
    CurlDownloader(url).DownloadToString(kTimeout);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Curl Error: "));
    EXPECT_THAT(e.what(), HasSubstr("for " + url));
  }
  // The third failure throws in place of another wait, so there is no fourth request.
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(CurlDownloaderTest, ThreeTimeOutsRaiseTheTimeOutError) {
  server_.Serve("/slow", {.body = "late", .delay = milliseconds(1000)});
  const std::string url = server_.Url("/slow");
  try {
    // The answer comes after 1000 ms and the limit is 100 ms, so each attempt runs into the
    // overall time-out. That is retried, unlike a stall, which ends the call at its first
    // occurrence.
    CurlDownloader(url).DownloadToString(milliseconds(100));
    ADD_FAILURE() << "no exception";
  } catch (const DownloadTimeoutException& e) {
    EXPECT_EQ(e.what(), "Timed out during download for " + url);
  }
  EXPECT_EQ(server_.request_count(), 3u);
}

// A server that accepts and stalls (before the TLS handshake, before any
// answer, after the answer's header) fails the transfer after the stall
// limits, at once and naming the server, instead of after every retry.
TEST_F(CurlDownloaderTest, AStalledServerFailsOnceAndIsNamed) {
  ::setenv("TORVY_TEST_NET_STALL_SECONDS", "1", 1);
  // The opening is what the server sends before it falls silent. In the last case 4 of 1000
  // promised bytes arrive, so the transfer has begun and the low-speed limit has to end it.
  struct Case {
    std::string_view scheme;
    std::string opening;
  } cases[] = {
      {"https", ""},
      {"http", ""},
      {"http", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nsome"},
  };
  for (const Case& c : cases) {
    testing::StallingServer server(c.opening);
    const std::string url = server.Url(c.scheme);
    SCOPED_TRACE(url + " " + c.opening);
    const fs::path target = tmp_.path() / "tool.tar.gz";
    try {
      // The overall limit is far longer than the stall limits.
      CurlDownloader(url).DownloadFile(target, std::chrono::minutes(5));
      ADD_FAILURE() << "no exception";
    } catch (const StalledServerException& e) {
      // Cutting at the last slash leaves scheme, host and port, the part that ServerOf puts into
      // the message.
      const std::string server_name = url.substr(0, url.rfind('/'));
      EXPECT_THAT(e.what(), HasSubstr("The server " + server_name +
                                      " stalled during download of " + url));
    }
    // One connection shows that the stall was not retried.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_FALSE(fs::exists(target));
  }
  ::unsetenv("TORVY_TEST_NET_STALL_SECONDS");
}

TEST_F(CurlDownloaderTest, RefusedConnectionFailsWithoutRetry) {
  // A port that was just free: nothing listens there.
  std::string url;
  {
    // The server picks a port and gives it up at the end of this block, while the URL keeps naming
    // it.
    TestHttpServer closed;
    url = closed.Url("/x");
  }
  base::LogCapture log;
  spdlog::set_level(spdlog::level::debug);
  try {
    CurlDownloader(url).DownloadToString(kTimeout);
    ADD_FAILURE() << "no exception";
  } catch (const base::UserException& e) {
    EXPECT_EQ(
        e.what(),
        "Could resolve but could not establish connection to host of " + url);
  }
  // The connection count cannot be read from a closed server, so the log has to show that no retry
  // took place.
  EXPECT_THAT(log.text(), Not(HasSubstr("retrying")));
  EXPECT_FALSE(CurlDownloader(url).Exists(kTimeout));
}

TEST_F(CurlDownloaderTest, FailedDownloadRemovesTheTarget) {
  const fs::path target = tmp_.path() / "old";
  // An older file does not survive a failed download: it is truncated on opening and then removed.
  std::ofstream(target) << "stale";
  EXPECT_THROW(
      CurlDownloader(server_.Url("/none")).DownloadFile(target, kTimeout),
      std::runtime_error);
  EXPECT_FALSE(fs::exists(target));
}

// Feeds raw lines straight to ParseHeaderLine. Names differing in case are separate keys, a second
// ": " ends the value, and lines without ": " or with an empty value store nothing.
TEST_F(CurlDownloaderTest, HeadersKeepTheFirstValueOfEachName) {
  struct Case {
    std::vector<std::string> lines;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {{"X-Test: a: b\r\n"}, {{"X-Test", "a"}}},
      {{"X-Test: a\r\n", "X-Test: c\r\n"}, {{"X-Test", "a"}}},
      {{"X-Test: a\r\n", "x-test: c\r\n"}, {{"X-Test", "a"}, {"x-test", "c"}}},
      {{"X-Test:c\r\n"}, {}},
      {{"HTTP/1.1 200 OK\r\n", "\r\n", "Empty: \r\n"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    absl::flat_hash_map<std::string, std::string> headers;
    for (const auto& line : c.lines) ParseHeaderLine(line, headers);
    const std::map<std::string, std::string> got(headers.begin(),
                                                 headers.end());
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(CurlDownloaderTest, GetWithHeadersCollectsHeadersOnRequest) {
  server_.Serve("/h", {.body = "b", .headers = {{"X-Release", "1.2.3"}}});
  CurlDownloader downloader(server_.Url("/h"));
  EXPECT_EQ(downloader.GetWithHeaders(kTimeout, true).headers.at("X-Release"),
            "1.2.3");
  // Without the flag no header callback is installed, so the map stays empty although the server
  // sent headers.
  EXPECT_TRUE(downloader.GetWithHeaders(kTimeout, false).headers.empty());
}

TEST_F(CurlDownloaderTest, UploadPutsTheBody) {
  server_.Serve("/up", {.status = 200});
  // The explicit length of 15 keeps the text after the embedded NUL: 8 characters, the NUL and 6
  // more. The empty body checks that a length of 0 is announced and nothing follows.
  for (const std::string& body :
       {std::string("payload \0 bytes", 15), std::string()}) {
    SCOPED_TRACE(body.size());
    Upload(server_.Url("/up"), body);
    const auto request = server_.requests().back();
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.headers.at("content-length"),
              std::to_string(body.size()));
    EXPECT_EQ(request.body, body);
  }
  EXPECT_THROW(Upload(server_.Url("/nowhere"), "x"), std::runtime_error);
}

TEST(CreateDownloaderTest, OnlyLowerCaseS3GoesToObjectStorage) {
  for (const char* url :
       {"https://example.com/a.tgz", "S3://bucket/key", "http://127.0.0.1/x"}) {
    SCOPED_TRACE(url);
    auto downloader = CreateDownloader(url);
    ASSERT_NE(dynamic_cast<CurlDownloader*>(downloader.get()), nullptr);
    EXPECT_EQ(downloader->url(), url);
  }
  EXPECT_EQ(dynamic_cast<CurlDownloader*>(
                CreateDownloader("s3://releases/tool.tar.gz").get()),
            nullptr);
}

}  // namespace
}  // namespace torvy::net
