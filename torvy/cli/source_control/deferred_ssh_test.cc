// libssh2's start-up is left to its first session: libgit2's SSH transport
// must still get a working session from it.
#include <arpa/inet.h>
#include <git2.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>
#include <tuple>

namespace {

// Accepts one connection on the loopback, greets it as an SSH server would
// and closes it, so that the client's key exchange fails with an SSH error.
class DeferredSshBannerServer {
 public:
  DeferredSshBannerServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if (::bind(listener_, raw, length) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, raw, &length) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      constexpr std::string_view kBanner = "SSH-2.0-banner_only\r\n";
      std::ignore = ::write(client, kBanner.data(), kBanner.size());
      char buffer[4096];
      // Reads the client's first packets, then hangs up mid exchange.
      std::ignore = ::read(client, buffer, sizeof(buffer));
      ::close(client);
    });
  }
  ~DeferredSshBannerServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(DeferredSshTest, SshRemoteReachesTheKeyExchange) {
  git_libgit2_init();
  DeferredSshBannerServer server;
  const std::string url =
      "ssh://git@127.0.0.1:" + std::to_string(server.port()) + "/repo.git";
  git_remote* remote = nullptr;
  ASSERT_EQ(git_remote_create_detached(&remote, url.c_str()), 0);
  const int result = git_remote_connect(remote, GIT_DIRECTION_FETCH, nullptr,
                                        nullptr, nullptr);
  const git_error* error = git_error_last();
  EXPECT_LT(result, 0);
  ASSERT_NE(error, nullptr);
  // The session was made and its handshake ran: the failure is libssh2's.
  EXPECT_EQ(error->klass, GIT_ERROR_SSH) << error->message;
  git_remote_free(remote);
  git_libgit2_shutdown();
}

}  // namespace
