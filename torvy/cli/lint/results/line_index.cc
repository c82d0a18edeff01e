/*
 * Converts between byte offsets and line and column positions, where columns may count bytes, code
 * points or UTF-16 units and tabs may fill several columns. The index splits a text into line
 * views and records tab stops, breakpoints that say how far visual columns have run ahead of
 * bytes. One position lookup uses those stops; the other ignores them and walks the line under a
 * rule given with the call. Positions passed in count from zero, while those returned and those in
 * error messages count from one. The views point into the caller's text, which must outlive the
 * index.
 */
#include "torvy/cli/lint/results/line_index.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "torvy/base/files/file.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {
namespace {

// Adds one to each number because callers hold zero-based positions.
std::string PositionText(uint64_t line, uint64_t column) {
  return fmt::format("position {}:{}", line + 1, column + 1);
}

bool Less(const LineIndex::TabStop& stop, uint64_t line, uint64_t column) {
  return std::tie(stop.line, stop.column) < std::tie(line, column);
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point of the character of `length` bytes at `offset`.
uint32_t DecodeUtf8(std::string_view text, size_t offset, size_t length) {
  // Bytes are not checked here: the length must come from Utf8CharLength(), which has already
  // validated the sequence. For E2 82 AC the parts are 0x2000, 0x80 and 0x2C, together 0x20AC.
  const auto byte = [&](size_t i) {
    return static_cast<unsigned char>(text[offset + i]);
  };
  switch (length) {
    case 2:
      return (uint32_t{byte(0)} & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
      return (uint32_t{byte(0)} & 0x0F) << 12 | (byte(1) & 0x3F) << 6 |
             (byte(2) & 0x3F);
    case 4:
      return (uint32_t{byte(0)} & 0x07) << 18 | (byte(1) & 0x3F) << 12 |
             (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
    default:
      return byte(0);
  }
}

// The columns the character at `byte` of `line` takes under `rule` when it
// starts at column `column`; its length in bytes goes to `length`.
uint64_t CharacterWidth(std::string_view line, size_t byte, uint64_t column,
                        ColumnRule rule, size_t& length) {
  length = Utf8CharLength(line, byte);
  // A tab reaches to the next multiple of the tab width: at column 5 with width 4 it takes 4 - 1 =
  // 3 columns. Widths 0 and 1 skip this, which also keeps the modulo away from zero, and the tab
  // counts as an ordinary character.
  if (line[byte] == '\t' && rule.tab_width > 1) {
    return rule.tab_width - column % rule.tab_width;
  }
  switch (rule.unit) {
    case ColumnUnit::kBytes:
      return length;
    case ColumnUnit::kCodePoints:
      return 1;
    case ColumnUnit::kUtf16:
      // Characters above U+FFFF are a surrogate pair in UTF-16, hence two units.
      return length == 4 && DecodeUtf8(line, byte, length) > 0xFFFF ? 2 : 1;
  }
  return length;
}

}  // namespace

// Returns 1 for ASCII, for a byte that starts no valid sequence and for a sequence cut off by the
// end of the text, so a caller that advances by the result always makes progress. To tell an
// invalid byte from ASCII, callers must look at the byte itself.
size_t Utf8CharLength(std::string_view text, size_t offset) {
  const auto at = [&](size_t i) -> int {
    return offset + i < text.size()
               ? static_cast<unsigned char>(text[offset + i])
               : -1;
  };
  const int lead = at(0);
  size_t length = 0;
  int low = 0x80;
  int high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // No overlong forms, no surrogates.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // The second byte's range shuts out overlong forms after F0 and code points above U+10FFFF
    // after F4.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  const int second = at(1);
  if (second < low || second > high) return 1;
  for (size_t i = 2; i < length; ++i) {
    const int next = at(i);
    if (next < 0 || !IsContinuation(static_cast<unsigned char>(next))) {
      return 1;
    }
  }
  return length;
}

// In "é" (C3 A9) offset 1 is no boundary: the lead one byte back has length 2, which reaches past
// it. A stray continuation byte after "a" is one, since "a" ends right there.
bool IsCharacterBoundary(std::string_view text, uint64_t offset) {
  if (offset == 0 || offset >= text.size()) return true;
  if (!IsContinuation(static_cast<unsigned char>(text[offset]))) return true;
  // A lead byte up to three bytes back whose character covers the offset.
  for (uint64_t back = 1; back <= 3 && back <= offset; ++back) {
    const uint64_t start = offset - back;
    const auto byte = static_cast<unsigned char>(text[start]);
    if (IsContinuation(byte)) continue;
    return Utf8CharLength(text, start) <= back;
  }
  return true;
}

// Each invalid byte becomes its own U+FFFD, so a cut-off E2 82 gives two of them. A replacement
// takes three bytes, so offsets into the input do not hold for the output.
std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8CharLength(text, i);
    if (length == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

// A column equal to the line's width is accepted and gives the offset of the line feed, or the
// line's end without one; the feed itself cannot be stepped over. With UTF-16 units, column 1 of
// "é=1" is byte 2.
uint64_t ByteColumn(std::string_view line, uint64_t column, ColumnRule rule) {
  const bool has_feed = !line.empty() && line.back() == '\n';
  uint64_t visual = 0;
  size_t byte = 0;
  while (visual < column) {
    if (byte >= line.size() || (has_feed && byte + 1 == line.size())) {
      throw std::out_of_range(fmt::format(
          "column {} is beyond end of line ({} columns)", column + 1, visual));
    }
    size_t length = 0;
    const uint64_t width = CharacterWidth(line, byte, visual, rule, length);
    // The column falls between this character's start and its end, as in the middle of a tab or a
    // surrogate pair.
    if (column < visual + width) {
      throw CharacterSplitError(
          fmt::format("column {} is inside a character", column + 1));
    }
    visual += width;
    byte += length;
  }
  return byte;
}

// Works on the whole text, so line feeds count as units and a count equal to the total returns the
// text's size. In UTF-16, 3 units of "a😀b" end at byte 5, while 2 units would split the emoji and
// throw.
uint64_t OffsetOfUnits(std::string_view text, uint64_t count, ColumnUnit unit) {
  uint64_t units = 0;
  size_t byte = 0;
  while (units < count) {
    if (byte >= text.size()) {
      throw std::out_of_range(fmt::format(
          "{} units are beyond the end of the text ({} units)", count, units));
    }
    size_t length = 0;
    const uint64_t width =
        CharacterWidth(text, byte, units, ColumnRule{unit, 1}, length);
    if (count < units + width) {
      throw CharacterSplitError(
          fmt::format("unit {} is inside a character", count));
    }
    units += width;
    byte += length;
  }
  return byte;
}

// The reverse of ByteColumn(), but it never throws: a byte inside a character gives the column
// where that character starts, and a byte past the end gives the full width, line feed included.
// With tab width 4, byte 1 of "\tx" is column 4.
uint64_t ColumnInRule(std::string_view line, uint64_t byte_column,
                      ColumnRule rule) {
  uint64_t visual = 0;
  size_t byte = 0;
  while (byte < line.size()) {
    size_t length = 0;
    const uint64_t width = CharacterWidth(line, byte, visual, rule, length);
    if (byte + length > byte_column) break;
    visual += width;
    byte += length;
  }
  return visual;
}

LineIndex::LineIndex(std::string_view text, uint64_t tab_width)
    : size_(text.size()) {
  // Zero would otherwise be a divisor in the tab arithmetic below.
  if (tab_width == 0) tab_width = 1;
  for (size_t start = 0; start < text.size();) {
    const size_t feed = text.find('\n', start);
    // Each line keeps its line feed, so the views adjoin and LineStart() can subtract pointers.
    const size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    lines_.push_back(text.substr(start, end - start));
    start = end;
  }
  if (tab_width != 1) {
    for (uint64_t i = 0; i < lines_.size(); ++i) {
      const std::string_view line = lines_[i];
      uint64_t visual = 0;
      uint64_t byte = 0;
      uint64_t delta = 0;
      while (true) {
        const size_t tab = line.find('\t', byte);
        const uint64_t t = tab == std::string_view::npos ? line.size() : tab;
        const uint64_t segment_end = visual + (t - byte);
        // A stop closes a stretch: its delta holds for columns up to and including its own. For
        // "a\tb\n" with width 4 the stops are column 1 with delta 0, then column 6 with delta 2.
        AddTabStop({i, segment_end, delta});
        if (t == line.size()) break;
        const uint64_t advance = tab_width - segment_end % tab_width;
        visual = segment_end + advance;
        delta += advance - 1;
        byte = t + 1;
      }
    }
  }
  // Whatever the text, the last stop ends up at the end-of-file position, which PositionToOffset()
  // relies on. It also means the list is never empty.
  if (lines_.empty()) {
    AddTabStop({0, 0, 0});
  } else if (lines_.back().back() == '\n') {
    AddTabStop({lines_.size(), 0, 0});
  } else if (tab_width == 1) {
    AddTabStop({lines_.size() - 1, lines_.back().size(), 0});
  }
}

// Stops must arrive in ascending order of line and column, because the lookup takes the first one
// that is not before the position.
void LineIndex::AddTabStop(TabStop stop) {
  // Runs of equal delta collapse into their last breakpoint.
  if (!tab_stops_.empty() && tab_stops_.back().delta == stop.delta) {
    tab_stops_.back().line = stop.line;
    tab_stops_.back().column = stop.column;
  } else {
    tab_stops_.push_back(stop);
  }
}

uint64_t LineIndex::LineStart(size_t line) const {
  return static_cast<uint64_t>(lines_[line].data() - lines_.front().data());
}

Position LineIndex::OffsetToPosition(uint64_t offset) const {
  if (lines_.empty()) {
    if (offset == 0) return {1, 1};
    throw std::out_of_range(fmt::format(
        "Tried to retrieve the position in an empty file of offset={}, but "
        "this is not possible",
        offset));
  }
  if (offset >= size_) {
    if (offset == size_) {
      const std::string_view last = lines_.back();
      if (last.back() == '\n') return {lines_.size() + 1, 1};
      return {lines_.size(), last.size() + 1};
    }
    throw std::out_of_range(
        fmt::format("OffsetToPosition: offset {} is beyond end of file "
                    "(size {})",
                    offset, size_));
  }
  // The first line whose end lies beyond the offset.
  const auto it = std::upper_bound(
      lines_.begin(), lines_.end(), offset,
      [this](uint64_t value, std::string_view line) {
        const uint64_t end =
            static_cast<uint64_t>(line.data() - lines_.front().data()) +
            line.size();
        return value < end;
      });
  const size_t index = static_cast<size_t>(it - lines_.begin());
  return {index + 1, offset - LineStart(index) + 1};
}

uint64_t LineIndex::PositionToOffset(uint64_t line, uint64_t column) const {
  const TabStop& last = tab_stops_.back();
  // Answered first because the end of the file lies past the last byte, which the end-of-line
  // check below would reject.
  if (last.line == line && last.column == column) return size_;
  const auto it = std::find_if_not(
      tab_stops_.begin(), tab_stops_.end(),
      [&](const TabStop& stop) { return Less(stop, line, column); });
  if (it == tab_stops_.end()) {
    throw std::out_of_range(
        fmt::format("PositionToOffset: {} is beyond end of file ({} lines)",
                    PositionText(line, column), lines_.size()));
  }
  // In "a\tb\n" with width 4, column 4 falls under the stop with delta 2, giving byte 2, the "b".
  // Columns 2 and 3 give bytes 0 and 1, not beyond the tab at byte 1, so they are reported as
  // inside it.
  const int64_t byte_column =
      static_cast<int64_t>(column) - static_cast<int64_t>(it->delta);
  if (it != tab_stops_.begin()) {
    const TabStop& prev = *(it - 1);
    if (prev.line == line &&
        byte_column <= static_cast<int64_t>(prev.column) -
                           static_cast<int64_t>(prev.delta)) {
      throw std::out_of_range(fmt::format(
          "PositionToOffset: {} is inside a tab (prev offset {}->{}, curr "
          "offset {}->{})",
          PositionText(line, column), PositionText(prev.line, prev.column),
          prev.delta, PositionText(it->line, it->column), it->delta));
    }
  }
  if (byte_column < 0) {
    throw std::out_of_range(fmt::format(
        "PositionToOffset: {} is inside a tab (prev offset {}->{}, "
        "curr offset {}->{})",
        PositionText(line, column), PositionText(it->line, it->column),
        it->delta, PositionText(it->line, it->column), it->delta));
  }
  if (line >= lines_.size() ||
      static_cast<uint64_t>(byte_column) >= lines_[line].size()) {
    throw std::out_of_range(
        fmt::format("PositionToOffset: {} is beyond end of line (size {})",
                    PositionText(line, column),
                    line < lines_.size() ? lines_[line].size() : 0));
  }
  return LineStart(line) + static_cast<uint64_t>(byte_column);
}

uint64_t LineIndex::PositionToOffset(uint64_t line, uint64_t column,
                                     ColumnRule rule) const {
  const bool ends_with_feed = lines_.empty() || lines_.back().back() == '\n';
  if (line == lines_.size() && column == 0 && ends_with_feed) return size_;
  if (line >= lines_.size()) {
    throw std::out_of_range(
        fmt::format("PositionToOffset: {} is beyond end of file ({} lines)",
                    PositionText(line, column), lines_.size()));
  }
  try {
    return LineStart(line) + ByteColumn(lines_[line], column, rule);
  } catch (const CharacterSplitError& e) {
    throw CharacterSplitError(fmt::format(
        "PositionToOffset: {}: {}", PositionText(line, column), e.what()));
  } catch (const std::out_of_range& e) {
    throw std::out_of_range(fmt::format("PositionToOffset: {}: {}",
                                        PositionText(line, column), e.what()));
  }
}

const FileLineIndex& GetFileLineIndex(
    FileLineIndexCache& cache, const std::string& path,
    std::optional<std::filesystem::file_time_type> not_modified_since) {
  // A hit returns at once, without looking at the file or at not_modified_since; only the first
  // request for a path string is checked.
  if (const auto it = cache.find(path); it != cache.end()) return *it->second;
  if (not_modified_since.has_value()) {
    ThrowIfModifiedSince(path, *not_modified_since);
  } else {
    ThrowIfDiscarded(path);
  }
  base::File file = base::File::Open(path, O_RDONLY, "rb");
  std::string content = file.ReadAll();
  file.Close();
  auto entry = std::make_unique<FileLineIndex>(std::move(content));
  const FileLineIndex& result = *entry;
  // Inserted last, so a failed check or read leaves the cache as it was. The entry lives on the
  // heap, so the returned reference survives the move into the cache and lasts as long as the
  // entry does.
  cache.emplace(path, std::move(entry));
  return result;
}

}  // namespace torvy::cli::lint
