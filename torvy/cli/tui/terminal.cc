#include "torvy/cli/tui/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>
#include <tuple>

namespace torvy::cli::tui {
namespace {

class StandardOutput : public Terminal {
 public:
  bool IsTerminal() const override { return isatty(1) == 1; }
  TerminalSize WindowSize() const override { return QueryWindowSize(1); }
  void Write(std::string_view text) override {
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
  }
};

}  // namespace

Terminal::~Terminal() = default;

TerminalSize QueryWindowSize(int fd) {
  winsize size{};
  // A descriptor that is no terminal leaves the record zeroed.
  std::ignore = ioctl(fd, TIOCGWINSZ, &size);
  return {size.ws_col, size.ws_row};
}

TerminalSize ClampTerminalSize(TerminalSize window) {
  return {window.width >= 40 && window.width <= 400 ? window.width : 120,
          window.height >= 5 && window.height <= 100 ? window.height : 20};
}

TerminalSize GetTerminalSize(int fd) {
  return ClampTerminalSize(QueryWindowSize(fd));
}

std::shared_ptr<Terminal> StandardOutputTerminal() {
  return std::make_shared<StandardOutput>();
}

}  // namespace torvy::cli::tui
