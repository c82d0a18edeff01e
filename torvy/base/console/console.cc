/*
 * Builds the marked lines and writes finished text to stdio through fmt. MarkedLine returns its
 * line instead of writing it, so formatting an error and printing it share the same bytes. Text
 * from callers is passed on as an argument to a fixed format, never as the format itself.
 */
#include "torvy/base/console/console.h"

namespace torvy::base::console_internal {
namespace {

// The styled part ends before the newline so that the reset comes first.
std::string StyledLine(const fmt::text_style& style, const char* marked,
                       std::string_view message) {
  return fmt::format("{}\n", fmt::format(style, marked, message));
}

}  // namespace

std::string MarkedLine(Mark mark, int color, std::string_view message) {
  switch (mark) {
    case Mark::kSuccess:
      return color == 0 ? fmt::format("✔ {}\n", message)
                        : StyledLine(kSuccessStyle, "✔ {}", message);
    case Mark::kError:
      return color == 0 ? fmt::format("✖ {}\n", message)
                        : StyledLine(kErrorStyle, "✖ {}", message);
    // Warnings use the return after the switch, so the function returns a value on every path.
    case Mark::kWarning:
      break;
  }
  return color == 0 ? fmt::format("! {}\n", message)
                    : StyledLine(kWarningStyle, "! {}", message);
}

void Write(std::FILE* stream, std::string_view text) {
  fmt::print(stream, "{}", text);
}

void WriteStyled(std::FILE* stream, const fmt::text_style& style,
                 std::string_view text) {
  fmt::print(stream, style, "{}", text);
}

}  // namespace torvy::base::console_internal
