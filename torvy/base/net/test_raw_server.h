// Test helpers: a certificate authority made on the spot with a server
// certificate for 127.0.0.1, and a small HTTP server on 127.0.0.1, plain or
// TLS, whose handler writes raw answer bytes (so tests control framing,
// chunking and sizes) or keeps the connection silent. Requests are recorded
// with their fields in wire order. One connection at a time. For tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fmt/format.h"

namespace torvy::net::testing {

struct TestCertificates {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

namespace detail {

inline std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

inline std::string ToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension =
      X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

inline X509* NewCertificate(EVP_PKEY* key, const char* common_name,
                            long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

}  // namespace detail

// MakeTestCertificates()
//
// A fresh CA and a server certificate it signed, valid for the address
// 127.0.0.1 and the name "localhost".
inline TestCertificates MakeTestCertificates() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  X509* ca = detail::NewCertificate(ca_key, "torvy test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  detail::AddExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  detail::AddExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  X509_sign(ca, ca_key, EVP_sha256());

  X509* server = detail::NewCertificate(server_key, "127.0.0.1", 2);
  X509_set_issuer_name(server, X509_get_subject_name(ca));
  detail::AddExtension(server, ca, NID_subject_alt_name,
                       "IP:127.0.0.1,DNS:localhost");
  detail::AddExtension(server, ca, NID_ext_key_usage, "serverAuth");
  X509_sign(server, ca_key, EVP_sha256());

  TestCertificates result{detail::ToPem(ca), detail::ToPem(server),
                          detail::ToPem(server_key)};
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);
  return result;
}

struct RawRequest {
  std::string method;
  std::string target;
  // In wire order, names as sent.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  // The first value of `name` (any case), or "" when absent.
  std::string Field(std::string_view name) const {
    const std::string* value = Find(name);
    return value ? *value : "";
  }
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

 private:
  const std::string* Find(std::string_view name) const {
    for (const auto& [key, value] : fields) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(a) == std::tolower(b);
          })) {
        return &value;
      }
    }
    return nullptr;
  }
};

struct RawReply {
  // Written as they stand, then the connection closes.
  std::string bytes;
  // Say nothing and keep the connection open until the client leaves.
  bool silent = false;
};

// A whole answer with Content-Length.
inline std::string Answer(int status, std::string_view body,
                          std::string_view extra_fields = "") {
  return fmt::format(
      "HTTP/1.1 {} Status\r\n{}Content-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      status, extra_fields, body.size(), body);
}

class RawHttpServer {
 public:
  using Handler = std::function<RawReply(const RawRequest&)>;

  // Plain HTTP without `tls`; TLS with its certificate and key otherwise.
  explicit RawHttpServer(Handler handler, const TestCertificates* tls = nullptr)
      : handler_(std::move(handler)) {
    if (tls) {
      context_ = SSL_CTX_new(TLS_server_method());
      BIO* cert =
          BIO_new_mem_buf(tls->server_cert_pem.data(),
                          static_cast<int>(tls->server_cert_pem.size()));
      BIO* key = BIO_new_mem_buf(tls->server_key_pem.data(),
                                 static_cast<int>(tls->server_key_pem.size()));
      X509* x509 = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
      EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
      SSL_CTX_use_certificate(context_, x509);
      SSL_CTX_use_PrivateKey(context_, pkey);
      X509_free(x509);
      EVP_PKEY_free(pkey);
      BIO_free(cert);
      BIO_free(key);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
        0) {
      throw std::runtime_error("bind");
    }
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Run(); });
  }
  ~RawHttpServer() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
    if (context_) SSL_CTX_free(context_);
  }
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  // The server's origin, e.g. "https://127.0.0.1:4711".
  std::string Origin() const {
    return fmt::format("{}://127.0.0.1:{}", context_ ? "https" : "http", port_);
  }
  std::string Url(std::string_view target) const {
    return Origin() + std::string(target);
  }
  int port() const { return port_; }
  std::vector<RawRequest> requests() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // One side of a connection, plain or TLS.
  struct Connection {
    int fd;
    SSL* ssl = nullptr;
    long Read(char* buffer, size_t size) {
      pollfd readable{fd, POLLIN, 0};
      if (!ssl || SSL_pending(ssl) == 0) {
        if (::poll(&readable, 1, 5000) <= 0) return -1;
      }
      return ssl ? SSL_read(ssl, buffer, static_cast<int>(size))
                 : ::read(fd, buffer, size);
    }
    void Write(std::string_view data) {
      while (!data.empty()) {
        const long n =
            ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<size_t>(n));
      }
    }
  };

  void Run() {
    while (!stopping_) {
      pollfd listening{fd_, POLLIN, 0};
      if (::poll(&listening, 1, 20) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      timeval limit{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      Connection connection{client};
      if (context_) {
        connection.ssl = SSL_new(context_);
        SSL_set_fd(connection.ssl, client);
        if (SSL_accept(connection.ssl) == 1) Handle(connection);
        SSL_shutdown(connection.ssl);
        SSL_free(connection.ssl);
      } else {
        Handle(connection);
      }
      ::close(client);
    }
  }

  void Handle(Connection& connection) {
    std::string data;
    char buffer[16384];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const long n = connection.Read(buffer, sizeof(buffer));
      if (n <= 0) return;
      data.append(buffer, static_cast<size_t>(n));
    }
    RawRequest request;
    std::string_view head(data.data(), head_end);
    size_t line_end = head.find("\r\n");
    const std::string_view first = head.substr(0, line_end);
    request.method = std::string(first.substr(0, first.find(' ')));
    const size_t target_start = first.find(' ') + 1;
    request.target = std::string(first.substr(
        target_start, first.find(' ', target_start) - target_start));
    while (line_end != std::string_view::npos) {
      head.remove_prefix(line_end + 2);
      line_end = head.find("\r\n");
      const std::string_view line = head.substr(0, line_end);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      request.fields.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(value));
    }
    const std::string length_text = request.Field("Content-Length");
    const size_t length = length_text.empty() ? 0 : std::stoul(length_text);
    while (data.size() < head_end + 4 + length) {
      const long n = connection.Read(buffer, sizeof(buffer));
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    request.body = data.substr(head_end + 4, length);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    const RawReply reply = handler_(request);
    if (reply.silent) {
      // Until the client gives up (or the test ends).
      while (!stopping_) {
        pollfd closed{connection.fd, POLLRDHUP, 0};
        if (::poll(&closed, 1, 10) > 0) return;
      }
      return;
    }
    connection.Write(reply.bytes);
  }

  Handler handler_;
  SSL_CTX* context_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  mutable std::mutex mutex_;
  std::vector<RawRequest> requests_;
  std::thread thread_;
};

}  // namespace torvy::net::testing
