// A terminal for tests: a settable window and the writes it received.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "torvy/cli/tui/terminal.h"

namespace torvy::cli::tui {

class FakeTerminal : public Terminal {
 public:
  FakeTerminal(bool is_terminal, TerminalSize window)
      : is_terminal_(is_terminal), window_(window) {}

  bool IsTerminal() const override { return is_terminal_; }
  TerminalSize WindowSize() const override { return window_; }
  // Each call adds one entry, so a test can tell separate writes apart. The bytes are copied, as
  // the view may not outlive the call.
  void Write(std::string_view text) override {
    std::lock_guard lock(mutex_);
    writes_.emplace_back(text);
  }
  // Returns a copy made under the lock, so a test can look at it while another thread writes.
  std::vector<std::string> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  bool is_terminal_;
  TerminalSize window_;
  std::mutex mutex_;
  std::vector<std::string> writes_;
};

}  // namespace torvy::cli::tui
