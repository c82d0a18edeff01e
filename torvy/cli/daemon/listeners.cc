/*
 * Guards the daemon's two ways in: calls over loopback TCP must carry a token, and unix
 * connections must come from the daemon's effective uid. gRPC judges TCP calls one by one through
 * the processor attached to the credentials. Unix connections are judged once, on the acceptor's
 * thread, before their descriptor goes to the server. The acceptor listens from construction,
 * accepts from Start() on and ends with Stop(), which wakes its thread through a pipe.
 */
#include "torvy/cli/daemon/listeners.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/security/auth_metadata_processor.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "torvy/base/exceptions.h"
#include "torvy/base/random_string.h"
#include "torvy/cli/log.h"

namespace torvy::cli::daemon {
namespace {

// With 62 letters and digits a character carries about 5.95 bits, so 43 is the shortest length
// above 256 bits; 42 would give about 250.
constexpr size_t kTokenLength = 43;

class TokenProcessor final : public grpc::AuthMetadataProcessor {
 public:
  explicit TokenProcessor(std::string token) : token_(std::move(token)) {}

  // Process() only compares memory, so gRPC may run it inline instead of on a separate thread.
  bool IsBlocking() const override { return false; }

  grpc::Status Process(const InputMetadata& metadata, grpc::AuthContext*,
                       OutputMetadata* consumed, OutputMetadata*) override {
    const auto found = metadata.find(std::string(kTokenMetadataKey));
    // The sizes must match first, since the comparison reads token_.size() bytes from both sides.
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a guess was right.
    if (found != metadata.end() && found->second.size() == token_.size() &&
        CRYPTO_memcmp(found->second.data(), token_.data(), token_.size()) ==
            0) {
      // The token goes no further than this check.
      consumed->insert({std::string(kTokenMetadataKey), token_});
      return grpc::Status::OK;
    }
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                        "The daemon's token is missing or wrong");
  }

 private:
  const std::string token_;
};

void CloseQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

void EnsurePrivateDaemonDir(const std::filesystem::path& dir) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link to a directory fails the S_ISDIR test below.
  if (::lstat(dir.c_str(), &st) != 0) {
    throw base::ErrnoException("lstat", dir.c_str(), errno);
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    throw base::UserException(
        fmt::format("The daemon directory {} must be a directory of your own",
                    dir.native()));
  }
  // The mask includes the setuid, setgid and sticky bits: 02700 also counts as different and is
  // reset to 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    throw base::ErrnoException("chmod", dir.c_str(), errno);
  }
}

std::string NewDaemonToken() {
  return base::RandomString(base::kAlphanumeric, kTokenLength);
}

std::shared_ptr<grpc::ServerCredentials> TcpCredentials(std::string token) {
  std::shared_ptr<grpc::ServerCredentials> credentials =
      grpc::experimental::LocalServerCredentials(LOCAL_TCP);
  credentials->SetAuthMetadataProcessor(
      std::make_shared<TokenProcessor>(std::move(token)));
  return credentials;
}

UnixAcceptor::UnixAcceptor(const std::filesystem::path& socket_path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string& text = socket_path.native();
  // The terminating NUL must fit too: with Linux's 108-byte sun_path the longest path is 107
  // bytes.
  if (text.size() >= sizeof(address.sun_path)) {
    throw base::ErrnoException("bind", text.c_str(), ENAMETOOLONG);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    throw base::ErrnoException("pipe2", text.c_str(), errno);
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    // A constructor that throws gets no destructor call, so each failure from here on releases the
    // descriptors through Stop(). Its close calls may change errno, hence the copy.
    const int error = errno;
    Stop();
    throw base::ErrnoException("socket", text.c_str(), error);
  }
  // bind fails on a path that exists, even when no process listens there any more.
  if (::unlink(text.c_str()) != 0 && errno != ENOENT) {
    const int error = errno;
    Stop();
    throw base::ErrnoException("unlink", text.c_str(), error);
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address),
             sizeof(address)) != 0 ||
      ::listen(listen_fd_, SOMAXCONN) != 0) {
    const int error = errno;
    Stop();
    throw base::ErrnoException("bind", text.c_str(), error);
  }
}

UnixAcceptor::~UnixAcceptor() { Stop(); }

void UnixAcceptor::Start(grpc::Server& server) {
  thread_ = std::thread([this, &server] { AcceptLoop(&server); });
}

void UnixAcceptor::Stop() {
  if (thread_.joinable()) {
    const char byte = 0;
    while (::write(wake_fds_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    // The thread must be gone before the descriptors close, or it could poll a number that has
    // since been reused.
    thread_.join();
  }
  CloseQuietly(listen_fd_);
  CloseQuietly(wake_fds_[0]);
  CloseQuietly(wake_fds_[1]);
  // With -1 in place a second Stop(), such as the destructor's, closes nothing.
  listen_fd_ = wake_fds_[0] = wake_fds_[1] = -1;
}

void UnixAcceptor::AcceptLoop(grpc::Server* server) {
  const uid_t own = ::geteuid();
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      CLI_LOG(err, "Daemon socket poll failed: {}", std::strerror(errno));
      return;
    }
    // Checked before the listening socket, so a stop wins over connections still waiting.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        CLI_LOG(warn, "Daemon socket accept failed: {}", std::strerror(errno));
      }
      continue;
    }
    ucred peer = {};
    socklen_t size = sizeof(peer);
    // The kernel records these credentials when the peer connects. The uid must be equal, so even
    // root is refused unless the daemon runs as root.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        peer.uid != own) {
      CLI_LOG(warn,
              "Refused a daemon connection from uid {} (pid {}): the daemon "
              "serves uid {} only",
              static_cast<int64_t>(peer.uid), static_cast<int64_t>(peer.pid),
              static_cast<int64_t>(own));
      ::close(fd);
      continue;
    }
    // gRPC takes the descriptor and polls it itself.
    const int flags = ::fcntl(fd, F_GETFL);
    // The other status flags are read first and kept. The descriptor belongs to gRPC after the
    // next call and must not be closed here.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    grpc::AddInsecureChannelFromFd(server, fd);
  }
}

}  // namespace torvy::cli::daemon
