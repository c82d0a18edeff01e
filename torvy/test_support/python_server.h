// Test helper: runs a fake server written in Python (Debian's python3) for
// the life of the object. The script prints "PORT <n>" on its first line
// once it listens on 127.0.0.1. Header-only; for tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "torvy/test_support/test_environment.h"

extern char** environ;

namespace torvy::test_support {

class PythonServer {
 public:
  // `script` is relative to the source tree; `args` follow it.
  PythonServer(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(),
                {"/usr/bin/python3", (SourceDir() / script).string()});
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc =
        posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start " + script);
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
      throw std::runtime_error(script + " did not start: " + line);
    }
    port_ = std::stoi(line.substr(5));
  }
  ~PythonServer() { Stop(); }
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;

  int port() const { return port_; }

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

}  // namespace torvy::test_support
