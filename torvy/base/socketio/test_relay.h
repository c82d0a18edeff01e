// Test helper: runs tests/fake_relay.py (a socket.io relay on 127.0.0.1)
// for the life of the object and drives it through its control requests.
// Header-only; for tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "torvy/base/net/http_request.h"

extern char** environ;

namespace torvy::base::socketio::testing {

class TestRelay {
 public:
  // `tls`: a certificate and key to serve wss:// with; empty for ws://.
  explicit TestRelay(std::string token, std::string cert = "",
                     std::string key = "")
      : token_(std::move(token)), secure_(!cert.empty()) {
    const char* source = std::getenv("TORVY_SOURCE_DIR");
    if (source == nullptr) throw std::runtime_error("TORVY_SOURCE_DIR unset");
    const std::string script = std::string(source) + "/tests/fake_relay.py";
    std::vector<std::string> args = {"/usr/bin/python3", script, "--token",
                                     token_};
    if (secure_) {
      args.insert(args.end(), {"--cert", cert, "--key", key});
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc =
        posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start fake_relay.py");
    }
    std::string line;
    char c;
    pollfd readable{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos &&
           ::poll(&readable, 1, 20000) > 0 && ::read(out[0], &c, 1) == 1) {
      line += c;
    }
    ::close(out[0]);
    if (!line.starts_with("PORT ")) {
      Stop();
      throw std::runtime_error("fake_relay.py did not start: " + line);
    }
    port_ = std::stoi(line.substr(5));
  }
  ~TestRelay() { Stop(); }
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  int port() const { return port_; }
  // The base address, without the relay's paths.
  std::string base() const {
    return fmt::format("{}://127.0.0.1:{}", secure_ ? "wss" : "ws", port_);
  }

  nlohmann::json Log() const {
    net::HttpRequest http;
    return nlohmann::json::parse(
        http.SendGetRequest(Control("log")).body);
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
    const auto& answer = http.SendPostRequest(Control("disconnect"), body.dump());
    if (answer.status != 200) throw std::runtime_error("disconnect failed");
  }

 private:
  std::string Control(const std::string& what) const {
    return fmt::format("{}://127.0.0.1:{}/control/{}",
                       secure_ ? "https" : "http", port_, what);
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string token_;
  bool secure_ = false;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace torvy::base::socketio::testing
