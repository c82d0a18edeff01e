/*
 * Accepts connections on unix and loopback TCP sockets and passes on those whose peer has this
 * process's effective uid. The listen calls collect sockets, Start() launches one thread that
 * polls them all, and that thread finds each peer's uid and either closes the connection or gives
 * it to the callback. The thread reads the socket list without a lock, so the listen calls must
 * come before Start(). A pipe that lives as long as the object wakes the thread for Stop().
 */
#include "torvy/cli/daemon/peer_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "torvy/base/exceptions.h"
#include "torvy/cli/log.h"

namespace torvy::cli::daemon {
namespace {

constexpr int kBacklog = 128;

// "0100007F:1F90" for 127.0.0.1:8080, as the kernel's tables write it.
std::string TableAddress(const sockaddr_storage& address) {
  // The longest result is IPv6: 32 digits, a colon, 4 digits and the NUL, 38 bytes.
  char text[64];
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    std::snprintf(text, sizeof(text), "%08X:%04X", in.sin_addr.s_addr,
                  ntohs(in.sin_port));
    return text;
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
  uint32_t words[4];
  std::memcpy(words, &in6.sin6_addr, sizeof(words));
  // Each word is printed as a native integer, while the port is first put in host order. On a
  // little-endian machine ::1 port 8080 gives "00000000000000000000000001000000:1F90".
  std::snprintf(text, sizeof(text), "%08X%08X%08X%08X:%04X", words[0],
                words[1], words[2], words[3], ntohs(in6.sin6_port));
  return text;
}

std::optional<uid_t> FindInTable(const char* table, const std::string& local,
                                 const std::string& remote) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer,
        retransmits;
    uid_t uid = 0;
    // The uid is the eighth column; the seven before it are read only to reach it or to compare
    // the addresses. A line too short to hold a uid leaves the stream failed and is skipped.
    fields >> slot >> local_address >> remote_address >> state >> queues >>
        timer >> retransmits >> uid;
    if (fields && local_address == local && remote_address == remote) {
      return uid;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> PeerUidOfTcp(int fd) {
  sockaddr_storage ours{}, theirs{};
  socklen_t ours_size = sizeof(ours), theirs_size = sizeof(theirs);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_size) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_size) !=
          0) {
    return std::nullopt;
  }
  // The peer's socket is the entry whose local end is our remote end.
  const char* table =
      ours.ss_family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp";
  // The ends are swapped on purpose. For a client on port 50000 connected to our 8080, the
  // client's entry has local "0100007F:C350" and remote "0100007F:1F90". Unswapped, the search
  // would find our own socket and so our own uid.
  return FindInTable(table, TableAddress(theirs), TableAddress(ours));
}

PeerListener::PeerListener() {
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    throw base::ErrnoException("pipe2", "daemon listener", errno);
  }
}

PeerListener::~PeerListener() {
  // The thread polls wake_[0], so it has to be joined before the pipe closes.
  Stop();
  close(wake_[0]);
  close(wake_[1]);
}

void PeerListener::ListenUnix(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) {
    throw base::ErrnoException("bind", text.c_str(), ENAMETOOLONG);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw base::ErrnoException("socket", text.c_str(), errno);
  // Recorded before anything else can fail, so that Stop() or the destructor closes it after a
  // throw.
  sockets_.push_back({fd, true});
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw base::ErrnoException("bind", text.c_str(), errno);
  }
  // Done between bind and listen: nobody can connect before listen, so no connection gets in under
  // the mode that the umask left.
  if (chmod(text.c_str(), 0600) != 0) {
    throw base::ErrnoException("chmod", text.c_str(), errno);
  }
  if (listen(fd, kBacklog) != 0) {
    throw base::ErrnoException("listen", text.c_str(), errno);
  }
}

int PeerListener::ListenLoopback() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw base::ErrnoException("socket", "127.0.0.1", errno);
  sockets_.push_back({fd, false});
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  // The port is still 0, so the kernel picks a free one, and getsockname writes it back into the
  // address.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(fd, kBacklog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw base::ErrnoException("listen", "127.0.0.1", errno);
  }
  return ntohs(address.sin_port);
}

void PeerListener::Start(Accept accept) {
  // Set before the thread exists, as the thread calls it without a lock.
  accept_ = std::move(accept);
  thread_ = std::thread([this] { Loop(); });
}

void PeerListener::Stop() {
  if (thread_.joinable()) {
    // The byte is never read back, so the pipe stays readable and a listener that was stopped
    // cannot be started again.
    const char byte = 0;
    [[maybe_unused]] ssize_t written = write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (const Socket& socket : sockets_) close(socket.fd);
  sockets_.clear();
}

void PeerListener::Loop() {
  std::vector<pollfd> polled;
  polled.push_back({wake_[0], POLLIN, 0});
  for (const Socket& socket : sockets_) {
    // The pipe holds index 0, so polled[i] belongs to sockets_[i - 1].
    polled.push_back({socket.fd, POLLIN, 0});
  }
  const uid_t self = geteuid();
  while (true) {
    if (poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      CLI_LOG(err, "Daemon listener failed: {}", std::strerror(errno));
      return;
    }
    if (polled[0].revents != 0) return;
    for (size_t i = 1; i < polled.size(); ++i) {
      if ((polled[i].revents & POLLIN) == 0) continue;
      const int fd = accept4(polled[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      std::optional<uid_t> uid;
      if (sockets_[i - 1].unix_domain) {
        ucred credentials{};
        socklen_t size = sizeof(credentials);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) ==
            0) {
          uid = credentials.uid;
        }
      } else {
        uid = PeerUidOfTcp(fd);
      }
      // An empty uid also compares unequal, so a peer that could not be identified is refused.
      if (uid != self) {
        CLI_LOG(warn, "Refused a daemon connection from uid {}",
                uid ? std::to_string(*uid) : std::string("unknown"));
        close(fd);
        continue;
      }
      // Runs on this thread: a slow callback delays all further accepts and Stop().
      accept_(fd);
    }
  }
}

}  // namespace torvy::cli::daemon
