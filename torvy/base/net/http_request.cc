/*
 * Carries out a call as a loop of single-connection exchanges: SendRequest parses the URL, hands a
 * copy of the request to Impl::Exchange, and goes round again with the Location of a 301 answer.
 * Exchange resolves the host, then drives connect, handshake, write, read and shutdown as
 * asynchronous operations, which Stepper runs one at a time against a deadline on the calling
 * thread. Transport failures leave through Fail, whose text begins with the step; an unresolved
 * host becomes an ordinary answer instead. Between exchanges only the read buffer, the caller's
 * settings and the last response stay with the object.
 */
#include "torvy/base/net/http_request.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <optional>
#include <stdexcept>

#include "torvy/base/net/tls.h"
#include "torvy/base/net/trust_store.h"

namespace torvy::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// In bytes, for the whole response header; a longer one fails the exchange in its "read" step.
constexpr size_t kHeaderLimit = 8192;
// Inclusive: a body of 8388608 bytes passes, one more byte fails. Exchange enforces it twice,
// through the parser and by its own look at Content-Length.
constexpr uint64_t kBodyLimit = 8 * 1024 * 1024;
// A finished exchange waits no longer than this for the peer's TLS goodbye.
constexpr std::chrono::seconds kShutdownLimit{5};
constexpr char kUserAgent[] = "Boost.Beast/351";

// Process-wide and read once per exchange; atomic because a test may set it while another thread
// is sending.
std::atomic<bool> numeric_hosts_only = false;

std::string Lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    // std::tolower is undefined for negative values, which a plain char above 0x7F can have; hence
    // the detour through unsigned char.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return result;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

// Where one hop goes, as the URL wrote it.
struct Endpoint {
  // Lower-cased by ParseUrl, so the comparisons with literals here can be exact; the host keeps
  // its case.
  std::string scheme;
  std::string host;  // IPv6 literals keep their brackets
  // Never empty after ParseUrl, which fills in DefaultPort; SameOrigin relies on this.
  std::string port;
  std::string target;
  bool https = false;

  // The scheme's port, or "0" for schemes without one.
  static std::string DefaultPort(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "ftp") return "21";
    return "0";
  }
  // Host as the resolver and the certificate check want it.
  std::string BareHost() const {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      return host.substr(1, host.size() - 2);
    }
    return host;
  }
  // The Host field: with the port unless it is the scheme's own.
  std::string HostField() const {
    // For http, port 80 gives "host" and port 8080 gives "host:8080". An IPv6 host keeps its
    // brackets here, as the field needs them to tell address from port.
    return port == DefaultPort(scheme) ? host : host + ":" + port;
  }
  bool SameOrigin(const Endpoint& other) const {
    return scheme == other.scheme && port == other.port &&
           EqualsIgnoreCase(host, other.host);
  }
};

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Reads one part; nothing when the URL has none.
std::optional<std::string> GetPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  // Flags of 0 ask libcurl not to supply a default port, so a URL without one yields nothing and
  // ParseUrl chooses the value.
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) {
    return std::nullopt;
  }
  std::string result(text);
  curl_free(text);
  return result;
}

// True when the authority of `url` ends in a colon without digits, which
// libcurl would read as "no port".
bool HasEmptyPort(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    authority.remove_prefix(close + 1);
  }
  return authority.ends_with(':');
}

// Splits an absolute URL into an Endpoint or throws. User information and the fragment are not
// taken over, so neither reaches the request.
Endpoint ParseUrl(std::string_view text) {
  const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  // libcurl wants a null-terminated string, which a string_view does not promise.
  const std::string copy(text);
  // Unknown schemes pass (they connect to port 0 and fail there); the path
  // goes out as written.
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, copy.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    // No default scheme is requested from libcurl, so a relative Location such as "/relative/path"
    // ends here too.
    throw std::runtime_error("Could not parse url");
  }
  Endpoint endpoint;
  endpoint.scheme = Lower(GetPart(url.get(), CURLUPART_SCHEME).value_or(""));
  endpoint.host = GetPart(url.get(), CURLUPART_HOST).value_or("");
  // Checked after parsing, so that malformed text is reported as a parse failure, and before the
  // default port could hide the empty one.
  if (HasEmptyPort(text)) throw std::runtime_error("Could not resolve port");
  endpoint.port = GetPart(url.get(), CURLUPART_PORT)
                      .value_or(Endpoint::DefaultPort(endpoint.scheme));
  endpoint.target = GetPart(url.get(), CURLUPART_PATH).value_or("/");
  if (endpoint.target.empty()) endpoint.target = "/";
  if (std::optional<std::string> query = GetPart(url.get(), CURLUPART_QUERY)) {
    endpoint.target += "?" + *query;
  }
  // Only the exact scheme counts; "wss" gets TLS in Exchange through its default port 443.
  endpoint.https = endpoint.scheme == "https";
  return endpoint;
}

// Fields that prove who the caller is; they never travel to another origin.
bool IsCredentialField(std::string_view name) {
  const std::string lower = Lower(name);
  if (lower == "authorization" || lower == "proxy-authorization" ||
      lower == "cookie") {
    return true;
  }
  // Matching parts of names catches custom fields: "X-Api-Key" contains "api-key" and is dropped,
  // "X-GitHub-Api-Version" contains none of the words and stays.
  for (const char* word : {"token", "secret", "api-key", "apikey"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// system_error puts `step` in front of the message, giving texts like "connect: ..." that callers
// can match by their beginning.
[[noreturn]] void Fail(error_code ec, const char* step) {
  throw boost::system::system_error(ec, step);
}

// Runs one asynchronous operation to its end or to `deadline`, whichever
// comes first; on the deadline the socket is closed and the operation's
// error becomes a time-out.
class Stepper {
 public:
  Stepper(asio::io_context& io, tcp::socket& socket)
      : io_(io), socket_(socket) {}

  template <typename Initiate>
  error_code Run(Clock::time_point deadline, Initiate initiate) {
    // Empty until the handler has run. The handler holds a reference to this local, so Run must
    // not return earlier.
    std::optional<error_code> result;
    // The trailing pack swallows whatever else an operation reports, such as a byte count or the
    // connected endpoint, so one handler fits all steps.
    initiate([&result](error_code ec, auto&&...) { result = ec; });
    while (!result && Clock::now() < deadline) {
      // An io_context that runs out of work stops itself and would then run nothing; it has to be
      // restarted before it can serve the next operation.
      if (io_.stopped()) io_.restart();
      io_.run_one_until(deadline);
    }
    // An operation that did complete keeps its own result, even if the deadline has passed
    // meanwhile.
    if (result) return *result;
    error_code ignored;
    // Closing cancels what is pending on the socket, so the connection cannot be used after a
    // time-out.
    socket_.close(ignored);
    // The aborted operation still completes; its handler must run before
    // `result` goes away.
    while (!result) {
      if (io_.stopped()) io_.restart();
      io_.run_one();
    }
    return beast::error::timeout;
  }

 private:
  // Both are borrowed; Exchange declares them before its Stepper so that they outlive it.
  asio::io_context& io_;
  tcp::socket& socket_;
};

// Takes the request by mutable reference because it moves the body out; the fields are copied.
http::request<http::string_body> ToBeast(HttpRequestMessage& request) {
  http::request<http::string_body> out;
  out.method_string(request.method);
  out.target(request.target);
  out.version(request.version);
  // insert, unlike set, keeps repeated names as separate fields.
  for (const auto& [name, value] : request.fields.entries()) {
    out.insert(name, value);
  }
  // A body without framing would leave the peer waiting for more.
  if (!request.body.empty() && !request.fields.Contains("Content-Length") &&
      !request.fields.Contains("Transfer-Encoding")) {
    // The size must be read before the body is moved away below.
    out.insert(http::field::content_length,
               std::to_string(request.body.size()));
  }
  out.body() = std::move(request.body);
  return out;
}

// Appends to `out.fields`, so `out` must arrive without fields; SendRequest resets it before each
// exchange.
void FromBeast(http::response<http::string_body>&& in,
               HttpResponseMessage& out) {
  out.version = in.version();
  out.status = in.result_int();
  for (const auto& field : in) {
    out.fields.Add(std::string(field.name_string()),
                   std::string(field.value()));
  }
  out.body = std::move(in.body());
}

bool IsIpAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Both mean that the peer went away first: the socket was already disconnected, or TLS ended
// without its closing message. Neither says anything about the answer already read.
bool IgnoredShutdownError(error_code ec) {
  return ec == asio::error::not_connected ||
         ec == asio::ssl::error::stream_truncated;
}

}  // namespace

void HttpFields::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

bool HttpFields::Contains(std::string_view name) const {
  return Find(name).has_value();
}

// The view points into the stored value and is good only until the fields change.
std::optional<std::string_view> HttpFields::Find(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

std::string_view HttpFields::At(std::string_view name) const {
  if (std::optional<std::string_view> value = Find(name)) return *value;
  throw std::out_of_range("field not found");
}

// `name` must not view a string held in these entries: erase_if moves entries about while the
// predicate still reads it.
void HttpFields::Erase(std::string_view name) {
  std::erase_if(entries_, [name](const Entry& entry) {
    return EqualsIgnoreCase(entry.first, name);
  });
}

// Keeps the Boost types out of the header. The buffer lives here so that its memory can serve
// later exchanges.
struct HttpRequest::Impl {
  beast::flat_buffer buffer;

  void Exchange(HttpRequestMessage request, const Endpoint& endpoint,
                bool use_tls, std::chrono::milliseconds connect_timeout,
                std::chrono::milliseconds timeout,
                HttpResponseMessage& response);
};

// Takes the request by value: Host and User-Agent are added and the body is moved out here, while
// the caller's copy stays intact for the next hop.
void HttpRequest::Impl::Exchange(HttpRequestMessage request,
                                 const Endpoint& endpoint, bool use_tls,
                                 std::chrono::milliseconds connect_timeout,
                                 std::chrono::milliseconds timeout,
                                 HttpResponseMessage& response) {
  // Taken before resolving, so the time spent on the name counts against both limits.
  const Clock::time_point start = Clock::now();
  // Added after the caller's fields and therefore sent behind them; each hop gets the Host of its
  // own endpoint.
  request.fields.Add("Host", endpoint.HostField());
  request.fields.Add("User-Agent", kUserAgent);
  const bool head = request.method == "HEAD";

  asio::io_context io;
  tcp::resolver resolver(io);
  error_code ec;
  const std::string host = endpoint.BareHost();
  const tcp::resolver::results_type addresses = resolver.resolve(
      host, endpoint.port,
      numeric_hosts_only ? tcp::resolver::numeric_host : tcp::resolver::flags(),
      ec);
  if (ec) {
    // Not a 301, so SendRequest hands this straight back to the caller.
    response.status = kUnresolvedHostStatus;
    response.body = ec.message();
    return;
  }
  const Clock::time_point deadline = start + timeout;
  // The connect limit can only shorten the overall one: with the defaults it falls at 30 s of 120
  // s, but with `timeout_` at 300 ms both fall at 300 ms.
  const Clock::time_point connected_by =
      std::min(deadline, start + connect_timeout);
  // Port 443 means TLS even for an http URL.
  const bool tls = use_tls || endpoint.https || endpoint.port == "443";

  std::optional<asio::ssl::context> context;
  if (tls) {
    context.emplace(asio::ssl::context::tls_client);
    LoadTrustStore(*context);
    context->set_verify_mode(asio::ssl::verify_peer);
  }
  // `secure` wraps this socket by reference, so the socket is declared first and destroyed after
  // it. Stepper closes the same socket on a time-out, whichever of the two is in use.
  tcp::socket plain(io);
  std::optional<asio::ssl::stream<tcp::socket&>> secure;
  if (tls) secure.emplace(plain, *context);
  Stepper step(io, plain);

  // Tries the resolved addresses in turn, all of them within the one `connected_by`.
  ec = step.Run(connected_by, [&](auto handler) {
    asio::async_connect(plain, addresses, std::move(handler));
  });
  if (ec) Fail(ec, "connect");
  if (secure) {
    // Must precede the handshake, which sends the server name and checks the certificate against
    // the expected peer.
    ExpectPeer(secure->native_handle(), host);
    // Shares the deadline with connecting: if TCP took 20 of 30 s, 10 s remain here.
    ec = step.Run(connected_by, [&](auto handler) {
      secure->async_handshake(asio::ssl::stream_base::client,
                              std::move(handler));
    });
    if (ec) Fail(ec, "handshake");
  }

  // Named rather than temporary because the write refers to it until it completes.
  http::request<http::string_body> wire = ToBeast(request);
  ec = step.Run(deadline, [&](auto handler) {
    if (secure) {
      http::async_write(*secure, wire, std::move(handler));
    } else {
      http::async_write(plain, wire, std::move(handler));
    }
  });
  if (ec) Fail(ec, "write");

  buffer.clear();  // nothing of an earlier connection belongs to this one
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  // The answer to a HEAD may announce a Content-Length without sending a body; without this the
  // parser would wait for bytes that never come.
  parser.skip(head);
  // The header is read on its own so that Content-Length can be judged before the body is waited
  // for.
  ec = step.Run(deadline, [&](auto handler) {
    if (secure) {
      http::async_read_header(*secure, buffer, parser, std::move(handler));
    } else {
      http::async_read_header(plain, buffer, parser, std::move(handler));
    }
  });
  if (ec) Fail(ec, "read");
  // Boost 1.74 checks the limit for chunked and unframed response bodies
  // only, not against Content-Length.
  if (!head && parser.content_length() &&
      *parser.content_length() > kBodyLimit) {
    Fail(http::error::body_limit, "read");
  }
  // Continues with the same buffer and parser, as the header read may already have taken in part
  // of the body.
  ec = step.Run(deadline, [&](auto handler) {
    if (secure) {
      http::async_read(*secure, buffer, parser, std::move(handler));
    } else {
      http::async_read(plain, buffer, parser, std::move(handler));
    }
  });
  // A body that runs to the end of the stream may end without TLS's
  // goodbye; what arrived is the whole body.
  if (ec == asio::ssl::error::stream_truncated && parser.is_header_done() &&
      !parser.is_done() && !parser.chunked() && !parser.content_length()) {
    // put_eof tells the parser that the stream has ended and may report an error of its own, hence
    // the check below. Bodies with a length or chunks do not get here, so cutting those short
    // remains an error.
    ec = {};
    parser.put_eof(ec);
  }
  if (ec) Fail(ec, "read");
  // The response is complete before the shutdown starts; a failing goodbye is logged at most and
  // never costs the caller the answer.
  FromBeast(parser.release(), response);

  if (secure) {
    // An answer that arrives at 118 s of 120 s leaves 2 s for the goodbye, an early one the full 5
    // s.
    ec = step.Run(
        std::min(deadline, Clock::now() + kShutdownLimit),
        [&](auto handler) { secure->async_shutdown(std::move(handler)); });
  } else {
    plain.shutdown(tcp::socket::shutdown_both, ec);
  }
  if (ec && !IgnoredShutdownError(ec)) {
    spdlog::debug("Boost did not shutdown with success: {}", ec.message());
  }
}

// The special members are defined here because unique_ptr needs the complete Impl to destroy it.
HttpRequest::HttpRequest() : impl_(std::make_unique<Impl>()) {}
HttpRequest::~HttpRequest() = default;
HttpRequest::HttpRequest(HttpRequest&&) noexcept = default;
HttpRequest& HttpRequest::operator=(HttpRequest&&) noexcept = default;

HttpResponseMessage& HttpRequest::SendRequest(HttpRequestMessage request,
                                              std::string_view url) {
  // A local count, so every call starts with the full allowance; a limit of 5 permits six
  // exchanges.
  uint64_t remaining = max_redirects_;
  for (const auto& [name, value] : headers_) request.fields.Add(name, value);
  if (!request.fields.Contains("Accept")) request.fields.Add("Accept", "*/*");

  std::string next(url);
  std::optional<Endpoint> previous;
  for (;;) {
    const Endpoint endpoint = ParseUrl(next);
    if (previous) {
      // Encryption is never given up on the way, and credentials stay with
      // the origin they were meant for.
      if (previous->https && !endpoint.https) {
        throw std::runtime_error(
            "Refusing to follow a redirect from https to http");
      }
      if (!previous->SameOrigin(endpoint)) {
        // Names are copied out first: erasing inside the loop would invalidate both the iteration
        // and the name being compared.
        std::vector<std::string> credentials;
        for (const auto& [name, value] : request.fields.entries()) {
          if (IsCredentialField(name)) credentials.push_back(name);
        }
        // Removed from the request itself, so the fields stay away on all later hops, even if one
        // leads back to the first origin.
        for (const std::string& name : credentials) request.fields.Erase(name);
      }
    }
    request.target = endpoint.target;
    response_ = HttpResponseMessage{};
    // The method and body are sent again unchanged on every hop, also for a redirected POST.
    impl_->Exchange(request, endpoint, use_tls_, connect_timeout_, timeout_,
                    response_);
    if (response_.status != 301) return response_;
    // A copy, since At returns a view into `response_`, which the next round replaces.
    std::string location(response_.fields.At("Location"));
    spdlog::trace("Redirecting to {}", location);
    // Checked after Location is read and logged, so a 301 without Location reports the missing
    // field even when no redirects are left.
    if (remaining == 0) throw std::runtime_error("Too many redirects");
    --remaining;
    previous = endpoint;
    next = std::move(location);
  }
}

HttpResponseMessage& HttpRequest::SendGetRequest(std::string_view url) {
  return SendRequest(HttpRequestMessage{}, url);
}

HttpResponseMessage& HttpRequest::SendPostRequest(std::string_view url,
                                                  std::string body) {
  HttpRequestMessage request;
  request.method = "POST";
  // Taken before the body is moved. An empty body gets an explicit "0" here, whereas ToBeast adds
  // a length only for non-empty ones.
  request.fields.Add("Content-Length", std::to_string(body.size()));
  request.body = std::move(body);
  return SendRequest(std::move(request), url);
}

namespace internal {
void SetNumericHostsOnlyForTesting(bool numeric_only) {
  numeric_hosts_only = numeric_only;
}
}  // namespace internal

// The system's default paths are used only when the store names neither a file nor a directory.
// The first failure skips the remaining steps and is thrown under the one step name.
void LoadTrustStore(asio::ssl::context& context) {
  const TrustStore store = GetTrustStore();
  error_code ec;
  if (!store.file.empty()) context.load_verify_file(store.file, ec);
  if (!ec && !store.directory.empty()) {
    context.add_verify_path(store.directory, ec);
  }
  if (!ec && store.file.empty() && store.directory.empty()) {
    context.set_default_verify_paths(ec);
  }
  if (ec) Fail(ec, "set_default_verify_paths");
}

// Call before the handshake, with an IPv6 host stripped of its brackets; "[::1]" would be taken
// for a name.
void ExpectPeer(ssl_st* ssl, const std::string& host) {
  if (IsIpAddress(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    // Names get two settings: the one the certificate is checked against, and the one sent to the
    // server so that it can pick its certificate. Addresses get no server name, as that extension
    // carries DNS names only.
    SSL_set1_host(ssl, host.c_str());
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
}

}  // namespace torvy::net
