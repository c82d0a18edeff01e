// Test helper: runs test_s3_server.py (an S3-style server on 127.0.0.1 that
// checks request signatures itself) with a JSON configuration, for the
// life of the object. Header-only; for tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "torvy/base/net/curl_downloader.h"

extern char** environ;

namespace torvy::net::testing {

class TestS3Server {
 public:
  // `config` as test_s3_server.py describes; written into `scratch`.
  TestS3Server(const std::string& config,
               const std::filesystem::path& scratch) {
    const char* source = std::getenv("TORVY_SOURCE_DIR");
    if (source == nullptr) throw std::runtime_error("TORVY_SOURCE_DIR unset");
    const std::string script =
        std::string(source) + "/torvy/base/net/test_s3_server.py";
    const std::string config_path = (scratch / "s3_server.json").string();
    std::ofstream(config_path) << config;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"),
                               const_cast<char*>(script.c_str()),
                               const_cast<char*>(config_path.c_str()),
                               nullptr};
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(),
                               environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start test_s3_server.py");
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
      throw std::runtime_error("test_s3_server.py did not start: " + line);
    }
    port_ = std::stoi(line.substr(5));
  }
  ~TestS3Server() { Stop(); }
  TestS3Server(const TestS3Server&) = delete;
  TestS3Server& operator=(const TestS3Server&) = delete;

  std::string endpoint() const {
    return fmt::format("http://127.0.0.1:{}", port_);
  }
  int port() const { return port_; }

  // The requests so far, one JSON object each: method, bucket, key, region
  // (of a valid signature, else null), signed, host, token.
  std::vector<std::string> Requests() const {
    const std::string text =
        CurlDownloader(endpoint() + "/__requests")
            .DownloadToString(std::chrono::seconds(10));
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

 private:
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace torvy::net::testing
