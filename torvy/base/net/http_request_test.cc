/*
 * Exercises HttpRequest over real loopback connections, with RawHttpServer handlers supplying the
 * exact answer bytes and recording the requests that arrive. The fixture makes one set of
 * certificates for the suite and, for each test, writes its authority to a file named by
 * SSL_CERT_FILE, so that TLS servers using the set are accepted. Failures are checked through the
 * exception text, which tells the failed step, and often also through the number of requests a
 * server saw.
 */
#include "torvy/base/net/http_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "fmt/format.h"
#include "torvy/base/net/test_raw_server.h"
#include "torvy/base/version/log_capture_test_util.h"

namespace torvy::net {
namespace {

using testing::Answer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using testing::RawHttpServer;
using testing::RawReply;
using testing::RawRequest;
using ::testing::StartsWith;

// The text of what `call` throws, or "" when it returns.
template <typename Call>
std::string ErrorOf(Call call) {
  // Only std::exception is caught. A call that throws an empty message looks the same as one that
  // returns.
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The handler owns a copy of the bytes, so it can outlive the argument.
RawHttpServer::Handler Always(std::string bytes) {
  return [bytes](const RawRequest&) { return RawReply{bytes}; };
}

// A server whose every path answers with a 301 to `next` path on itself,
// `hops` times, then 200.
RawHttpServer::Handler RedirectChain(int hops) {
  return [hops](const RawRequest& request) {
    // The path is the step number: "/3" gives 3. With 5 hops, "/0" to "/4" redirect and "/5"
    // answers 200, six requests in all.
    const int step = std::stoi(request.target.substr(1));
    if (step >= hops) return RawReply{Answer(200, "arrived")};
    return RawReply{Answer(301, "",
                           fmt::format("Location: http://{}/{}\r\n",
                                       request.Field("Host"), step + 1))};
  };
}

// Changes process-wide state (environment, log level, resolver switch), so the tests cannot run in
// parallel within one process.
class HttpRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates_ =
        new testing::TestCertificates(testing::MakeTestCertificates());
  }
  static void TearDownTestSuite() { delete certificates_; }

  void SetUp() override {
    // The process id keeps test processes that run at the same time from overwriting each other's
    // file.
    ca_file_ = fmt::format("{}/http_request_test_ca_{}.pem",
                           ::testing::TempDir(), ::getpid());
    std::ofstream(ca_file_) << certificates_->ca_pem;
    ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    // The client logs redirects at trace level, and one test looks for that line.
    spdlog::set_level(spdlog::level::trace);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    std::remove(ca_file_.c_str());
    // The switch is global; without the reset, a test that sets it would affect all later ones.
    internal::SetNumericHostsOnlyForTesting(false);
  }

  static const testing::TestCertificates* tls() { return certificates_; }

  static testing::TestCertificates* certificates_;
  std::string ca_file_;
  base::LogCapture log_;
};

testing::TestCertificates* HttpRequestTest::certificates_ = nullptr;

TEST_F(HttpRequestTest, GetSendsItsFieldsInOrderAndReadsTheAnswer) {
  RawHttpServer server(
      Always(Answer(200, "hello", "X-Reply: one\r\nX-Reply: two\r\n")));
  HttpRequest http;
  http.headers_ = {{"Authorization", "Bearer t"}, {"X-Extra", "1"}};
  const HttpResponseMessage& answer =
      http.SendGetRequest(server.Url("/a/b?q=1&r=%20#fragment"));

  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "hello");
  // Looks up in lower case what was sent as "X-Reply", and gets the first of its two values.
  EXPECT_EQ(answer.fields.At("x-reply"), "one");
  ASSERT_EQ(server.requests().size(), 1u);
  const RawRequest request = server.requests()[0];
  EXPECT_EQ(request.method, "GET");
  // The fragment stays behind and "%20" goes out as written, not decoded.
  EXPECT_EQ(request.target, "/a/b?q=1&r=%20");
  // The port is not http's, so it goes into Host.
  EXPECT_THAT(
      request.fields,
      ElementsAre(Pair("Authorization", "Bearer t"), Pair("X-Extra", "1"),
                  Pair("Accept", "*/*"),
                  Pair("Host", fmt::format("127.0.0.1:{}", server.port())),
                  Pair("User-Agent", "Boost.Beast/351")));
}

TEST_F(HttpRequestTest, PostCarriesItsLengthFirst) {
  RawHttpServer server(Always(Answer(201, "made")));
  HttpRequest http;
  EXPECT_EQ(http.SendPostRequest(server.Url("/items"), "{\"a\":1}").status,
            201u);
  const RawRequest request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, "{\"a\":1}");
  ASSERT_FALSE(request.fields.empty());
  // First because SendPostRequest adds it before SendRequest appends Accept and Exchange adds
  // Host. The 7 is the byte count of {"a":1}.
  EXPECT_THAT(request.fields[0], Pair("Content-Length", "7"));
}

TEST_F(HttpRequestTest, ACallersAcceptReplacesTheDefault) {
  RawHttpServer server(Always(Answer(200, "")));
  {
    HttpRequest http;
    // One lower-case Accept through `headers_`, and below an upper-case one through the request
    // itself: both ways must suppress the default.
    http.headers_ = {{"accept", "application/json"}};
    http.SendGetRequest(server.Url("/"));
  }
  {
    HttpRequest http;
    HttpRequestMessage request;
    request.fields.Add("ACCEPT", "text/plain");
    http.SendRequest(request, server.Url("/"));
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Field("Accept"), "application/json");
  EXPECT_EQ(requests[1].Field("Accept"), "text/plain");
  for (const RawRequest& request : requests) {
    // Compares the exact spelling on purpose: only the client's default is written "Accept", so a
    // count of 0 shows that it was not added beside the caller's field.
    EXPECT_EQ(std::count_if(
                  request.fields.begin(), request.fields.end(),
                  [](const auto& field) { return field.first == "Accept"; }),
              0);
  }
}

TEST_F(HttpRequestTest, FollowsFivePermanentRedirectsButNotSix) {
  {
    RawHttpServer server(RedirectChain(5));
    HttpRequest http;
    const HttpResponseMessage& answer = http.SendGetRequest(server.Url("/0"));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "arrived");
    // The first request plus five followed redirects.
    EXPECT_EQ(server.requests().size(), 6u);
  }
  {
    RawHttpServer server(RedirectChain(6));
    HttpRequest http;
    EXPECT_EQ(ErrorOf([&] { http.SendGetRequest(server.Url("/0")); }),
              "Too many redirects");
    // "/0" to "/5" all answer 301; the sixth finds no allowance left. "/6" is therefore logged but
    // never requested.
    EXPECT_EQ(server.requests().size(), 6u);
    EXPECT_THAT(log_.text(),
                HasSubstr(fmt::format("Redirecting to http://127.0.0.1:{}/6",
                                      server.port())));
  }
  {
    RawHttpServer server(RedirectChain(6));
    HttpRequest http;
    http.max_redirects_ = 0;
    EXPECT_EQ(ErrorOf([&] { http.SendGetRequest(server.Url("/0")); }),
              "Too many redirects");
    // With a limit of 0 the first request still goes out; only following is forbidden.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(HttpRequestTest, OtherRedirectsAndBadLocationsAreTheCallers) {
  // Of these statuses only 301 is followed. The others come back untouched, so nothing connects to
  // their Location on port 1.
  const struct {
    int status;
    const char* location;
    const char* error;  // "" when the answer comes back
  } cases[] = {
      {302, "http://127.0.0.1:1/elsewhere", ""},
      {303, "http://127.0.0.1:1/elsewhere", ""},
      {307, "http://127.0.0.1:1/elsewhere", ""},
      {308, "http://127.0.0.1:1/elsewhere", ""},
      {301, "/relative/path", "Could not parse url"},
      {301, nullptr, "field not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    RawHttpServer server(Always(
        Answer(c.status, "moved",
               c.location ? fmt::format("Location: {}\r\n", c.location) : "")));
    HttpRequest http;
    const std::string error = ErrorOf([&] {
      // Reached only if the call returns; in the 301 cases it throws first and `error` carries the
      // outcome.
      EXPECT_EQ(http.SendGetRequest(server.Url("/")).status,
                static_cast<unsigned>(c.status));
    });
    EXPECT_EQ(error, c.error);
    // One request in every case: nothing is sent after the first answer, whether it was returned
    // or refused.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(HttpRequestTest, CredentialsStayWithTheirOrigin) {
  // Declared before `chain`, whose handler refers to it, so that it is destroyed later.
  RawHttpServer other(Always(Answer(200, "other")));
  // Same origin first, then another port (another origin).
  RawHttpServer chain([&](const RawRequest& request) {
    if (request.target == "/one") {
      return RawReply{Answer(
          301, "",
          fmt::format("Location: http://{}/two\r\n", request.Field("Host")))};
    }
    return RawReply{
        Answer(301, "", fmt::format("Location: {}\r\n", other.Url("/three")))};
  });
  HttpRequest http;
  // The first three count as credentials, two by their full name and one because it contains
  // "api-key"; the last field contains none of the listed words and must survive the move.
  http.headers_ = {{"Authorization", "Bearer secret"},
                   {"Cookie", "session=1"},
                   {"X-Api-Key", "k"},
                   {"X-GitHub-Api-Version", "2022-11-28"}};
  HttpRequestMessage request;
  request.method = "PUT";
  request.body = "payload";
  request.fields.Add("Content-Length", "7");
  // Three exchanges: "/one" and "/two" on the same origin, then "/three" on the other server,
  // whose different port makes it a new origin.
  EXPECT_EQ(http.SendRequest(request, chain.Url("/one")).body, "other");

  const auto same = chain.requests();
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[1].target, "/two");
  EXPECT_EQ(same[1].Field("Authorization"), "Bearer secret");
  EXPECT_EQ(same[1].Field("Cookie"), "session=1");

  const auto moved = other.requests();
  ASSERT_EQ(moved.size(), 1u);
  // Unlike many clients, this one does not turn a redirected request into a GET; method and body
  // arrive unchanged.
  EXPECT_EQ(moved[0].method, "PUT");
  EXPECT_EQ(moved[0].body, "payload");
  EXPECT_EQ(moved[0].Field("X-GitHub-Api-Version"), "2022-11-28");
  // Host is set anew for each hop and names the server actually asked.
  EXPECT_EQ(moved[0].Field("Host"), fmt::format("127.0.0.1:{}", other.port()));
  for (const char* name : {"Authorization", "Cookie", "X-Api-Key"}) {
    EXPECT_FALSE(moved[0].Has(name)) << name;
  }
}

TEST_F(HttpRequestTest, HttpsWithTheTrustedAuthority) {
  RawHttpServer server(Always(Answer(200, "secure")), tls());
  HttpRequest http;
  const HttpResponseMessage& answer = http.SendGetRequest(server.Url("/x"));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "secure");
  EXPECT_EQ(server.requests().at(0).Field("Host"),
            fmt::format("127.0.0.1:{}", server.port()));

  // An http URL goes over TLS when told to.
  HttpRequest forced;
  // The server's port is not 443 and the scheme is http, so this flag is the only reason for TLS
  // here.
  forced.use_tls_ = true;
  EXPECT_EQ(
      forced.SendGetRequest(fmt::format("http://127.0.0.1:{}/y", server.port()))
          .body,
      "secure");
}

TEST_F(HttpRequestTest, HttpsFailsAgainstAnUntrustedCertificate) {
  RawHttpServer server(Always(Answer(200, "secure")), tls());
  const testing::TestCertificates stranger = testing::MakeTestCertificates();
  // Replaces the trusted authority with one that did not sign the server's certificate. This takes
  // effect because the trust store is loaded anew for every TLS exchange.
  std::ofstream(ca_file_, std::ios::trunc) << stranger.ca_pem;
  HttpRequest http;
  EXPECT_THAT(ErrorOf([&] { http.SendGetRequest(server.Url("/x")); }),
              StartsWith("handshake: "));
  // The handshake comes before the write, so no part of the request reached the server.
  EXPECT_TRUE(server.requests().empty());

  ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  // The trust store is loaded before connecting, so a missing file shows up under its own step and
  // not as a failed handshake.
  EXPECT_THAT(ErrorOf([&] { http.SendGetRequest(server.Url("/x")); }),
              StartsWith("set_default_verify_paths: "));
}

TEST_F(HttpRequestTest, NeverFollowsHttpsToHttp) {
  RawHttpServer plain(Always(Answer(200, "plain")));
  RawHttpServer secure(
      Always(Answer(301, "", fmt::format("Location: {}\r\n", plain.Url("/")))),
      tls());
  HttpRequest http;
  http.headers_ = {{"Authorization", "Bearer secret"}};
  EXPECT_EQ(ErrorOf([&] { http.SendGetRequest(secure.Url("/")); }),
            "Refusing to follow a redirect from https to http");
  // The refusal comes before the next exchange starts, so the plain server sees neither a request
  // nor the Authorization field.
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(HttpRequestTest, BodiesUpToEightMebibytes) {
  // Mirrors the client's body limit; the two have to change together.
  constexpr size_t kLimit = 8 * 1024 * 1024;
  const std::string at_limit(kLimit, 'x');
  RawHttpServer fits(Always(Answer(200, at_limit)));
  RawHttpServer over(Always(Answer(200, at_limit + "y")));
  HttpRequest http;
  EXPECT_EQ(http.SendGetRequest(fits.Url("/")).body.size(), kLimit);
  // This body has a Content-Length, one byte over the limit, so the client can refuse it right
  // after the header.
  EXPECT_THAT(ErrorOf([&] { http.SendGetRequest(over.Url("/")); }),
              AllOf(StartsWith("read: "), HasSubstr("body limit")));
  // Two chunks of 4 MiB (size line "400000") reach the limit exactly, and the one-byte chunk after
  // them crosses it. With no length announced, only counting while reading can notice.
  const std::string chunk =
      fmt::format("{:x}\r\n{}\r\n", kLimit / 2, std::string(kLimit / 2, 'x'));
  RawHttpServer chunked(
      Always("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk +
             chunk + "1\r\ny\r\n0\r\n\r\n"));
  EXPECT_THAT(ErrorOf([&] { http.SendGetRequest(chunked.Url("/")); }),
              AllOf(StartsWith("read: "), HasSubstr("body limit")));
}

TEST_F(HttpRequestTest, ChunkedAndUnframedBodies) {
  const struct {
    const char* name;
    const char* bytes;
    const char* body;
  } cases[] = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n",
       "hello, world"},
      {"to the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it",
       "all of it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer means a plain server, tls() an encrypted one. The cast gives both list
    // elements the same type, which the braced list needs.
    for (const testing::TestCertificates* certificates :
         {static_cast<const testing::TestCertificates*>(nullptr), tls()}) {
      RawHttpServer server(Always(c.bytes), certificates);
      HttpRequest http;
      // The second case has neither length nor chunks, so only the closing of the connection marks
      // the end of its body.
      EXPECT_EQ(http.SendGetRequest(server.Url("/")).body, c.body);
      // The same object serves a second exchange cleanly.
      EXPECT_EQ(http.SendGetRequest(server.Url("/")).body, c.body);
    }
  }
}

TEST_F(HttpRequestTest, AnUnknownHostIsAStatusNotAnError) {
  // Numeric addresses only: no name server is ever asked.
  internal::SetNumericHostsOnlyForTesting(true);
  HttpRequest http;
  // The URL is https, yet no certificate or connection is involved: the exchange returns as soon
  // as resolving fails.
  const HttpResponseMessage& answer =
      http.SendGetRequest("https://no-such-host.invalid/x");
  EXPECT_EQ(answer.status, kUnresolvedHostStatus);
  // The body carries the resolver's message, whose wording depends on the platform, so only its
  // presence is checked.
  EXPECT_FALSE(answer.body.empty());
}

TEST_F(HttpRequestTest, UrlsThatCannotBeSent) {
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"not a url", "Could not parse url"},
      {"", "Could not parse url"},
      {"http://127.0.0.1:/x", "Could not resolve port"},
      // No default port: port 0, which nothing listens on.
      {"gopher://127.0.0.1/x", "connect: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequest http;
    // StartsWith because the connect failure goes on with system text; the other messages are
    // complete.
    EXPECT_THAT(ErrorOf([&] { http.SendGetRequest(c.url); }),
                StartsWith(c.error));
  }
}

TEST_F(HttpRequestTest, APeerThatNeverAnswersTimesOut) {
  RawHttpServer silent([](const RawRequest&) { return RawReply{"", true}; });
  HttpRequest http;
  // Connecting on loopback takes next to nothing, so the limit runs out while the client waits for
  // the header, in the "read" step.
  http.timeout_ = std::chrono::milliseconds(300);
  EXPECT_THAT(ErrorOf([&] { http.SendGetRequest(silent.Url("/")); }),
              AllOf(StartsWith("read: "), HasSubstr("timeout")));

  // A listener that never accepts: TCP connects, TLS never starts.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and bind picks a free one; getsockname below writes the chosen port
  // back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)),
      0);
  socklen_t length = sizeof(address);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  ::listen(listener, 4);
  HttpRequest stalled;
  // Only the connect limit is shortened. `timeout_` stays at 120 s, so a quick failure proves that
  // the handshake falls under the connect limit.
  stalled.connect_timeout_ = std::chrono::milliseconds(300);
  // The kernel completes the TCP connection from the listen backlog without any accept, so
  // "connect" succeeds and the time-out has to be reported by "handshake".
  EXPECT_THAT(ErrorOf([&] {
                stalled.SendGetRequest(fmt::format("https://127.0.0.1:{}/",
                                                   ntohs(address.sin_port)));
              }),
              AllOf(StartsWith("handshake: "), HasSubstr("timeout")));
  ::close(listener);
}

}  // namespace
}  // namespace torvy::net
