#include "torvy/base/files/key_press.h"

#include <poll.h>
#include <spdlog/spdlog.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <tuple>
#include <utility>

#include "torvy/base/exceptions.h"

namespace torvy::base {
namespace {

// Restores the terminal attributes saved on construction, by any exit path.
class TerminalModeGuard {
 public:
  explicit TerminalModeGuard(int fd) : fd_(fd) {
    // Fails on a descriptor that is not a terminal; the listener then works
    // as a plain reader.
    saved_ = tcgetattr(fd_, &attributes_) == 0;
    if (saved_) {
      termios raw = attributes_;
      raw.c_lflag &= ~static_cast<tcflag_t>(ICANON);
      std::ignore = tcsetattr(fd_, TCSANOW, &raw);
    }
  }
  ~TerminalModeGuard() {
    if (saved_) {
      std::ignore = tcsetattr(fd_, TCSANOW, &attributes_);
    }
  }
  TerminalModeGuard(const TerminalModeGuard&) = delete;
  TerminalModeGuard& operator=(const TerminalModeGuard&) = delete;

 private:
  int fd_;
  bool saved_ = false;
  termios attributes_ = {};
};

// Whether stdio already holds bytes of `stream` that poll(2) cannot see.
bool HasBufferedInput(FILE* stream) {
  return stream->_IO_read_ptr < stream->_IO_read_end;
}

}  // namespace

KeyPressListener::KeyPressListener(File& terminal, char key,
                                   std::function<void()> callback) {
  thread_ =
      std::thread([this, &terminal, key, callback = std::move(callback)]() {
        // An exception escaping the thread would end the whole program.
        try {
          Run(terminal, key, callback);
        } catch (const std::exception& e) {
          spdlog::error("Key press listener stopped: {}", e.what());
        }
      });
}

KeyPressListener::~KeyPressListener() {
  // Set before the wake-up byte, so the woken thread always sees it.
  stop_.store(true);
  const char byte = 0;
  std::ignore = write(wake_.write_fd(), &byte, 1);  // the pipe is empty
  thread_.join();
}

void KeyPressListener::Run(File& terminal, char key,
                           const std::function<void()>& callback) {
  FILE* stream = terminal.stream();
  const int fd = terminal.Fileno();
  TerminalModeGuard mode_guard(fd);

  while (true) {
    pollfd fds[2] = {{wake_.read_fd(), POLLIN, 0}, {fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw ErrnoException("poll", "", errno);
    }
    if (stop_.load()) {
      return;
    }
    if (fds[1].revents == 0) {
      continue;
    }
    // Several keys may arrive in one read (a paste, an escape sequence);
    // take all that stdio buffered before polling again.
    do {
      const int c = fgetc(stream);
      if (c == EOF) {
        if (!ferror(stream)) {
          return;
        }
        if (errno == EINTR) {
          clearerr(stream);
          break;
        }
        throw ErrnoException("fgetc", terminal.path().c_str(), errno);
      }
      if (c == static_cast<unsigned char>(key)) {
        callback();
        return;
      }
    } while (HasBufferedInput(stream));
  }
}

}  // namespace torvy::base
