// Listening sockets whose connections reach the gRPC server only when the
// peer runs as this process's user: SO_PEERCRED for the unix socket, the
// kernel's socket table for loopback TCP.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace torvy::cli::daemon {

// PeerUidOfTcp()
//
// The uid owning the other end of a loopback TCP connection, from the
// kernel's tables ("/proc/net/tcp" and "tcp6"); absent when not found.
std::optional<uid_t> PeerUidOfTcp(int fd);

class PeerListener {
 public:
  using Accept = std::function<void(int fd)>;

  PeerListener();
  ~PeerListener();
  PeerListener(const PeerListener&) = delete;
  PeerListener& operator=(const PeerListener&) = delete;

  // Listens on `path` (created 0600). Throws base::ErrnoException.
  void ListenUnix(const std::filesystem::path& path);
  // Listens on 127.0.0.1 on a free port; returns the port.
  int ListenLoopback();

  // Starts accepting; `accept` owns each connection of this user.
  void Start(Accept accept);
  // Stops accepting and closes the listening sockets.
  void Stop();

 private:
  struct Socket {
    int fd;
    bool unix_domain;
  };
  void Loop();

  std::vector<Socket> sockets_;
  int wake_[2] = {-1, -1};
  Accept accept_;
  std::thread thread_;
};

}  // namespace torvy::cli::daemon
