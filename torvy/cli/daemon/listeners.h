// How the daemon keeps its services to its own user. Its unix socket lies
// in a private directory and every connection on it is checked against the
// peer's credentials before gRPC sees it; calls over its loopback TCP port
// must carry the daemon's random token.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace grpc {
class Server;
class ServerCredentials;
}  // namespace grpc

namespace torvy::cli::daemon {

// The metadata entry that carries the token on TCP calls.
inline constexpr std::string_view kTokenMetadataKey = "torvy-daemon-token";

// EnsurePrivateDaemonDir()
//
// Checks that `dir` is a real directory (not a symbolic link) owned by the
// effective user and makes it 0700. Throws UserException when it is not
// ours.
void EnsurePrivateDaemonDir(const std::filesystem::path& dir);

// NewDaemonToken()
//
// A random token of 43 letters and digits (more than 256 bits).
std::string NewDaemonToken();

// TcpCredentials()
//
// Credentials of a loopback listener that accepts only calls whose
// kTokenMetadataKey entry is `token` (UNAUTHENTICATED otherwise) and only
// loopback peers.
std::shared_ptr<grpc::ServerCredentials> TcpCredentials(std::string token);

// UnixAcceptor
//
// A listening unix socket whose connections are handed to a started gRPC
// server when the peer runs as the effective user; others are closed and
// logged.
class UnixAcceptor {
 public:
  // Binds and listens on `socket_path` (a stale socket there is replaced).
  // Throws ErrnoException.
  explicit UnixAcceptor(const std::filesystem::path& socket_path);
  // Stop()s.
  ~UnixAcceptor();
  UnixAcceptor(const UnixAcceptor&) = delete;
  UnixAcceptor& operator=(const UnixAcceptor&) = delete;

  // Starts accepting for `server`, which must stay alive until Stop().
  void Start(grpc::Server& server);
  // Stops accepting and waits for the accepting thread; later calls do
  // nothing. The socket file stays.
  void Stop();

 private:
  void AcceptLoop(grpc::Server* server);

  int listen_fd_ = -1;
  // Written to wake the accepting thread.
  int wake_fds_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace torvy::cli::daemon
