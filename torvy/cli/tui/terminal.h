// The terminal behind standard output: its window size and a sink that live
// displays draw into, so that tests can stand in for the real terminal.
#pragma once

#include <memory>
#include <string_view>

namespace torvy::cli::tui {

// Columns and lines.
struct TerminalSize {
  int width = 0;
  int height = 0;

  bool operator==(const TerminalSize&) const = default;
};

// The window size of the terminal open on `fd` (TIOCGWINSZ); 0 and 0 when
// `fd` is not a terminal.
TerminalSize QueryWindowSize(int fd);

// The size tables are laid out for: the window's columns when between 40
// and 400, else 120; its lines when between 5 and 100, else 20.
TerminalSize ClampTerminalSize(TerminalSize window);
TerminalSize GetTerminalSize(int fd = 1);

// Where a live display draws.
class Terminal {
 public:
  virtual ~Terminal();

  // Whether the output is an interactive terminal.
  virtual bool IsTerminal() const = 0;
  // The raw window size; 0 and 0 when not a terminal.
  virtual TerminalSize WindowSize() const = 0;
  // Writes `text` in one piece and flushes.
  virtual void Write(std::string_view text) = 0;
};

// Standard output (std::cout).
std::shared_ptr<Terminal> StandardOutputTerminal();

}  // namespace torvy::cli::tui
