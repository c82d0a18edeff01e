#include "torvy/cli/lsp/shift_diagnostics.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace torvy::cli::lsp {
namespace {

// What an inserted text does to positions: its line breaks and the UTF-16
// length of what follows the last one.
struct TextExtent {
  uint64_t newlines = 0;
  uint64_t last_line_units = 0;
};

TextExtent MeasureText(std::string_view text) {
  TextExtent extent;
  size_t last_line = 0;
  for (size_t i = text.find('\n'); i != std::string_view::npos;
       i = text.find('\n', i + 1)) {
    ++extent.newlines;
    last_line = i + 1;
  }
  for (size_t i = last_line; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      i += 1;
      extent.last_line_units += 1;
    } else if ((lead & 0xE0) == 0xC0) {
      i += 2;
      extent.last_line_units += 1;
    } else if ((lead & 0xF0) == 0xE0) {
      i += 3;
      extent.last_line_units += 1;
    } else if ((lead & 0xF8) == 0xF0) {
      i += 4;
      extent.last_line_units += 2;
    } else {
      // In hex, as positions report it: the raw byte would make the message
      // itself invalid UTF-8.
      throw std::runtime_error(fmt::format("Invalid UTF-8, 0x{:02X}", lead));
    }
  }
  return extent;
}

// One change as the positions see it: the replaced range [start, end) and
// the end of the text put there.
struct Move {
  Position start;
  Position end;
  Position inserted_end;
};

// A start stays before an insertion at its own place; an end stays at it.
enum class Edge { kStart, kEnd };

void MovePosition(Position& p, const Move& move, Edge edge) {
  if (edge == Edge::kStart ? p < move.start : p <= move.start) return;
  if (p < move.end) {
    // Inside the replaced text: it cannot lie past what replaced it.
    if (p > move.inserted_end) p = move.inserted_end;
    return;
  }
  if (p.line == move.end.line) {
    p = {move.inserted_end.line,
         p.character - move.end.character + move.inserted_end.character};
    return;
  }
  // A later line; inserted_end.line - end.line may be negative, the sum not.
  p.line = p.line - move.end.line + move.inserted_end.line;
}

void MoveRange(Range& range, const Move& move) {
  MovePosition(range.start, move, Edge::kStart);
  MovePosition(range.end, move, Edge::kEnd);
}

}  // namespace

std::vector<Diagnostic> ShiftDiagnostics(
    const std::vector<Diagnostic>& diagnostics,
    const std::vector<ContentChange>& changes, std::string_view uri) {
  // The same few changes meet every diagnostic: measure each text once.
  std::vector<std::optional<Move>> moves(changes.size());
  auto move_for = [&](size_t index) -> const Move& {
    std::optional<Move>& move = moves[index];
    if (!move) {
      const Range& range = *changes[index].range;
      const TextExtent extent = MeasureText(changes[index].text);
      const Position inserted_end =
          extent.newlines > 0
              ? Position{range.start.line + extent.newlines,
                         extent.last_line_units}
              : Position{range.start.line,
                         range.start.character + extent.last_line_units};
      move = Move{range.start, range.end, inserted_end};
    }
    return *move;
  };

  const std::string uri_key(uri);
  std::vector<Diagnostic> result;
  result.reserve(diagnostics.size());
  for (const Diagnostic& diagnostic : diagnostics) {
    Diagnostic shifted = diagnostic;
    bool dropped = false;
    for (size_t i = 0; i < changes.size() && !dropped; ++i) {
      if (!changes[i].range) {
        dropped = true;
        break;
      }
      const Range& replaced = *changes[i].range;
      if (shifted.range.start >= replaced.start &&
          shifted.range.end <= replaced.end) {
        dropped = true;
        break;
      }
      const Move& move = move_for(i);
      MoveRange(shifted.range, move);
      if (shifted.data.ignoreIssueAutofix) {
        MoveRange(shifted.data.ignoreIssueAutofix->range, move);
      }
      for (Autofix& autofix : shifted.data.allAutofixes) {
        auto edits = autofix.changes.find(uri_key);
        if (edits == autofix.changes.end()) continue;
        for (TextEdit& edit : edits->second) MoveRange(edit.range, move);
      }
    }
    if (!dropped) result.push_back(std::move(shifted));
  }
  return result;
}

}  // namespace torvy::cli::lsp
