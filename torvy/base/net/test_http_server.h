// Test helper: a small HTTP/1.1 server on 127.0.0.1 with scripted answers
// per path (statuses, headers, redirects, slow and truncated answers), and a
// record of the requests it got. One connection at a time, closed after
// each answer. Header-only; for tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "torvy/base/net/test_loopback_listener.h"

namespace torvy::net::testing {

struct TestResponse {
  int status = 200;
  std::string body = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Waits this long before answering.
  std::chrono::milliseconds delay{0};
  // When valid, answers only once it is ready: a test decides when.
  std::shared_future<void> hold = {};
  // Declares this many more body bytes than are sent, then closes.
  size_t missing_bytes = 0;
};

struct TestRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class TestHttpServer {
 public:
  TestHttpServer() {
    fd_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~TestHttpServer() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Answers `path` with `responses` in turn; the last one repeats.
  void Script(const std::string& path, std::vector<TestResponse> responses) {
    const std::lock_guard<std::mutex> lock(mutex_);
    scripts_[path] =
        std::deque<TestResponse>(responses.begin(), responses.end());
  }
  void Serve(const std::string& path, TestResponse response) {
    Script(path, {std::move(response)});
  }

  std::string Url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  int port() const { return port_; }
  std::vector<TestRequest> requests() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  size_t request_count() const { return requests().size(); }

 private:
  void Run() {
    while (!stopping_) {
      pollfd listening{fd_, POLLIN, 0};
      if (::poll(&listening, 1, 20) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Handle(client);
      ::close(client);
    }
  }

  // Reads until `done` says the bytes so far are enough; false on EOF.
  template <typename Done>
  bool ReadUntil(int client, std::string& data, Done done) {
    char buffer[8192];
    while (!done()) {
      pollfd readable{client, POLLIN, 0};
      if (::poll(&readable, 1, 5000) <= 0) return false;
      const ssize_t n = ::read(client, buffer, sizeof(buffer));
      if (n <= 0) return false;
      data.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  static void WriteAll(int client, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(client, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  void Handle(int client) {
    std::string data;
    if (!ReadUntil(client, data, [&] {
          return data.find("\r\n\r\n") != std::string::npos;
        })) {
      return;
    }
    const size_t head_end = data.find("\r\n\r\n");
    TestRequest request;
    std::string_view head(data.data(), head_end);
    size_t line_end = head.find("\r\n");
    const std::string_view first = head.substr(0, line_end);
    request.method = std::string(first.substr(0, first.find(' ')));
    const size_t path_start = first.find(' ') + 1;
    request.path = std::string(
        first.substr(path_start, first.find(' ', path_start) - path_start));
    while (line_end != std::string_view::npos) {
      head.remove_prefix(line_end + 2);
      line_end = head.find("\r\n");
      const std::string_view line = head.substr(0, line_end);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(c));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      request.headers[name] = std::string(value);
    }
    if (request.headers["expect"] == "100-continue") {
      WriteAll(client, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    const size_t length = request.headers.contains("content-length")
                              ? std::stoul(request.headers["content-length"])
                              : 0;
    ReadUntil(client, data,
              [&] { return data.size() >= head_end + 4 + length; });
    request.body = data.substr(head_end + 4, length);

    TestResponse response{.status = 404, .body = "not found"};
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      if (auto it = scripts_.find(request.path); it != scripts_.end()) {
        response = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
    }
    // A client that gives up while waiting ends the exchange early. The
    // delay is measured on the clock: counting polls would stretch it on a
    // loaded machine.
    const auto answer_at = std::chrono::steady_clock::now() + response.delay;
    const auto held = [&response] {
      return response.hold.valid() &&
             response.hold.wait_for(std::chrono::seconds(0)) !=
                 std::future_status::ready;
    };
    while (!stopping_ &&
           (std::chrono::steady_clock::now() < answer_at || held())) {
      pollfd closed{client, POLLRDHUP, 0};
      if (::poll(&closed, 1, 10) > 0) return;
    }
    std::string text = fmt::format("HTTP/1.1 {} Status\r\n", response.status);
    for (const auto& [name, value] : response.headers) {
      text += fmt::format("{}: {}\r\n", name, value);
    }
    text += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n",
                        response.body.size() + response.missing_bytes);
    if (request.method != "HEAD") text += response.body;
    WriteAll(client, text);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<TestResponse>> scripts_;
  std::vector<TestRequest> requests_;
  std::thread thread_;
};

}  // namespace torvy::net::testing
