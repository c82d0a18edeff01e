// Test helper: a server on 127.0.0.1 that accepts every connection, writes
// an opening (maybe nothing: then even a TLS handshake stalls) and then stays
// silent until destroyed. For tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "torvy/base/net/test_loopback_listener.h"

namespace torvy::net::testing {

// One background thread polls the listening socket, accepts clients and holds their descriptors.
// The counter and the stop flag are atomic because other threads use them while it runs; clients_
// is the thread's own until the destructor has joined it, so it needs no lock.
class StallingServer {
 public:
  explicit StallingServer(std::string opening) : opening_(std::move(opening)) {
    fd_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] {
      while (!stopping_) {
        pollfd ready{fd_, POLLIN, 0};
        // The 10 ms timeout brings the loop back to stopping_ when no client comes; a blocking
        // accept would keep the destructor's join waiting.
        if (::poll(&ready, 1, 10) <= 0) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ++connections_;
        if (!opening_.empty()) {
          (void)::write(client, opening_.data(), opening_.size());
        }
        // Kept open, since closing it here would show the peer an end of file instead of silence.
        clients_.push_back(client);
      }
    });
  }
  ~StallingServer() {
    stopping_ = true;
    thread_.join();
    for (int client : clients_) ::close(client);
    ::close(fd_);
  }
  // `scheme`://127.0.0.1:<port>`path`
  std::string Url(std::string_view scheme,
                  std::string_view path = "/tool.tar.gz") const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port_, path);
  }
  int connections() const { return connections_; }

 private:
  const std::string opening_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> connections_ = 0;
  std::vector<int> clients_;
  std::thread thread_;
};

}  // namespace torvy::net::testing
