// Console messages: the marked result lines ("✔", "✖", "!") and styled text
// that commands print to a stream they are given. Not for log records, which
// go through spdlog, nor for layouts of their own such as progress tables.
//
// Example:
//   PrintSuccess(stdout, color, "Installed {}", tool);
//   PrintStyled(color, stdout, fmt::fg(fmt::terminal_color::bright_black),
//               "{}\n", hint);
//
// Colour is an int held by the application context: 0 plain, 1 styled. The
// marked lines treat every non-zero value as styled; PrintStyled writes
// nothing for a value other than 0 and 1. Nothing here tests whether the
// stream is a terminal. Each line reaches the stream in one stdio write, so
// concurrent callers do not interleave inside a line; nothing is flushed. A
// stream that does not take the whole write raises the std::system_error
// that fmt builds ("cannot write to file").
#pragma once

#include <fmt/color.h>
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace torvy::base {

// Bright green.
inline constexpr fmt::text_style kSuccessStyle =
    fmt::fg(fmt::terminal_color::bright_green);
// Bold red.
inline constexpr fmt::text_style kErrorStyle =
    fmt::emphasis::bold | fmt::fg(fmt::terminal_color::red);
// Bright yellow.
inline constexpr fmt::text_style kWarningStyle =
    fmt::fg(fmt::terminal_color::bright_yellow);

namespace console_internal {

enum class Mark { kSuccess, kError, kWarning };

// The marked line for an already formatted message: mark, space, message and
// a newline, with the mark's style around all but the newline when `color` is
// non-zero. The message is an argument, never a format, so braces and escape
// bytes in it are kept as they are.
std::string MarkedLine(Mark mark, int color, std::string_view message);

// Writes `text` with one stdio write.
void Write(std::FILE* stream, std::string_view text);

// Writes `text` under `style` with one stdio write.
void WriteStyled(std::FILE* stream, const fmt::text_style& style,
                 std::string_view text);

}  // namespace console_internal

// FormatError()
//
// Returns the failure line ("✖ " + message + "\n") that PrintError writes.
template <typename... Args>
[[nodiscard]] std::string FormatError(int color,
                                      fmt::format_string<Args...> format,
                                      Args&&... args) {
  return console_internal::MarkedLine(
      console_internal::Mark::kError, color,
      fmt::format(format, std::forward<Args>(args)...));
}

// PrintError()
//
// Writes the failure line to `stream`.
template <typename... Args>
void PrintError(std::FILE* stream, int color,
                fmt::format_string<Args...> format, Args&&... args) {
  console_internal::Write(
      stream, FormatError(color, format, std::forward<Args>(args)...));
}

// PrintSuccess()
//
// Writes the success line ("✔ " + message + "\n") to `stream`.
template <typename... Args>
void PrintSuccess(std::FILE* stream, int color,
                  fmt::format_string<Args...> format, Args&&... args) {
  console_internal::Write(
      stream, console_internal::MarkedLine(
                  console_internal::Mark::kSuccess, color,
                  fmt::format(format, std::forward<Args>(args)...)));
}

// PrintWarning()
//
// Writes the warning line ("! " + message + "\n") to `stream`.
template <typename... Args>
void PrintWarning(std::FILE* stream, int color,
                  fmt::format_string<Args...> format, Args&&... args) {
  console_internal::Write(
      stream, console_internal::MarkedLine(
                  console_internal::Mark::kWarning, color,
                  fmt::format(format, std::forward<Args>(args)...)));
}

// PrintMessage()
//
// Writes the formatted text and a newline, never styled.
template <typename... Args>
void PrintMessage(std::FILE* stream, fmt::format_string<Args...> format,
                  Args&&... args) {
  std::string line = fmt::format(format, std::forward<Args>(args)...);
  line.push_back('\n');
  console_internal::Write(stream, line);
}

// FormatStyled()
//
// The formatted text, wrapped in `style` for colour 1 and plain for any
// other value.
template <typename... Args>
[[nodiscard]] std::string FormatStyled(int color, const fmt::text_style& style,
                                       fmt::format_string<Args...> format,
                                       Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  if (color != 1) return text;
  return fmt::format(style, "{}", text);
}

// PrintStyled()
//
// Writes the formatted text under `style` for colour 1, plain for colour 0,
// and nothing for any other value. Adds no newline. Note that the colour
// comes before the stream here.
template <typename... Args>
void PrintStyled(int color, std::FILE* stream, const fmt::text_style& style,
                 fmt::format_string<Args...> format, Args&&... args) {
  if (color != 0 && color != 1) return;
  const std::string text = fmt::format(format, std::forward<Args>(args)...);
  if (color == 0) {
    console_internal::Write(stream, text);
  } else {
    console_internal::WriteStyled(stream, style, text);
  }
}

}  // namespace torvy::base
