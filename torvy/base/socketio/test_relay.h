// Test helper: runs tests/fake_relay.py (a socket.io relay on 127.0.0.1)
// for the life of the object and drives it through its control requests.
// Header-only; for tests.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "torvy/base/net/http_request.h"
#include "torvy/test_support/python_server.h"

namespace torvy::base::socketio::testing {

class TestRelay {
 public:
  // `tls`: a certificate and key to serve wss:// with; empty for ws://.
  explicit TestRelay(std::string token, std::string cert = "",
                     std::string key = "")
      : token_(std::move(token)),
        secure_(!cert.empty()),
        server_("tests/fake_relay.py", Args(token_, cert, key)) {}
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  int port() const { return server_.port(); }
  // The base address, without the relay's paths.
  std::string base() const {
    return fmt::format("{}://127.0.0.1:{}", secure_ ? "wss" : "ws", port());
  }

  nlohmann::json Log() const {
    net::HttpRequest http;
    return nlohmann::json::parse(http.SendGetRequest(Control("log")).body);
  }

  // Entries of the log that `match` accepts.
  std::vector<nlohmann::json> Entries(
      const std::function<bool(const nlohmann::json&)>& match) const {
    std::vector<nlohmann::json> found;
    for (const auto& entry : Log()) {
      if (match(entry)) found.push_back(entry);
    }
    return found;
  }

  // Waits up to 20 s until `match` accepts at least `count` entries.
  std::vector<nlohmann::json> WaitFor(
      const std::function<bool(const nlohmann::json&)>& match,
      size_t count = 1) const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      auto found = Entries(match);
      if (found.size() >= count ||
          std::chrono::steady_clock::now() > deadline) {
        return found;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Emits `event` to the clients of `role` and `id`; `argument` is
  // {"hex": ...}, {"text": ...} or {} for none.
  void Emit(const std::string& role, const std::string& id,
            const std::string& event, nlohmann::json argument) const {
    argument["role"] = role;
    argument["id"] = id;
    argument["event"] = event;
    net::HttpRequest http;
    http.headers_.emplace_back("Content-Type", "application/json");
    const auto& answer = http.SendPostRequest(Control("emit"), argument.dump());
    if (answer.status != 200) throw std::runtime_error("emit failed");
  }

  void Disconnect(const std::string& role, const std::string& id) const {
    net::HttpRequest http;
    http.headers_.emplace_back("Content-Type", "application/json");
    nlohmann::json body = {{"role", role}, {"id", id}};
    const auto& answer =
        http.SendPostRequest(Control("disconnect"), body.dump());
    if (answer.status != 200) throw std::runtime_error("disconnect failed");
  }

 private:
  std::string Control(const std::string& what) const {
    return fmt::format("{}://127.0.0.1:{}/control/{}",
                       secure_ ? "https" : "http", port(), what);
  }

  static std::vector<std::string> Args(const std::string& token,
                                       const std::string& cert,
                                       const std::string& key) {
    std::vector<std::string> args = {"--token", token};
    if (!cert.empty()) args.insert(args.end(), {"--cert", cert, "--key", key});
    return args;
  }

  std::string token_;
  bool secure_ = false;
  test_support::PythonServer server_;
};

}  // namespace torvy::base::socketio::testing
