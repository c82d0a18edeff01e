/*
 * Splits a text once into views of its lines and answers both conversions from those views and a
 * short list of tab stops. OffsetToPosition searches the lines by their end offsets.
 * PositionToOffset picks the tab stop that governs the column, subtracts its delta to get a byte
 * column and checks that against the line. The constructor leaves at least one stop, the end of
 * the text, and PositionToOffset relies on it.
 */
#include "torvy/cli/lint/line_index.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "torvy/base/files/file.h"
#include "torvy/cli/lint/result_discard.h"

namespace torvy::cli::lint {
namespace {

std::string PositionText(uint64_t line, uint64_t column) {
  return fmt::format("position {}:{}", line + 1, column + 1);
}

bool Less(const LineIndex::TabStop& stop, uint64_t line, uint64_t column) {
  return std::tie(stop.line, stop.column) < std::tie(line, column);
}

}  // namespace

LineIndex::LineIndex(std::string_view text, uint64_t tab_width)
    : size_(text.size()) {
  // A width of 0 would divide by zero in the modulo below.
  if (tab_width == 0) tab_width = 1;
  // Each view keeps its line feed, and no empty view follows a final feed, so every stored line
  // has a last byte for back() to read.
  for (size_t start = 0; start < text.size();) {
    const size_t feed = text.find('\n', start);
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
      // Each pass ends a tab-free segment with a stop, then steps over the tab. For "\tx\n" at
      // width 8 the first stop is column 0 with delta 0; the tab takes 8 columns for one byte, so
      // delta becomes 7 and the next stop is column 8 + 2 = 10.
      while (true) {
        const size_t tab = line.find('\t', byte);
        const uint64_t t = tab == std::string_view::npos ? line.size() : tab;
        const uint64_t segment_end = visual + (t - byte);
        AddTabStop({i, segment_end, delta});
        if (t == line.size()) break;
        const uint64_t advance = tab_width - segment_end % tab_width;
        visual = segment_end + advance;
        delta += advance - 1;
        byte = t + 1;
      }
    }
  }
  // The last stop has to be the end of the text. Above width 1, the loop has already added it for
  // a text without a final feed.
  if (lines_.empty()) {
    AddTabStop({0, 0, 0});
  } else if (lines_.back().back() == '\n') {
    AddTabStop({lines_.size(), 0, 0});
  } else if (tab_width == 1) {
    AddTabStop({lines_.size() - 1, lines_.back().size(), 0});
  }
}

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
        // Comparing with line ends keeps a feed on its own line: in "ab\ncd" the ends are 3 and 5,
        // so offset 2 is on the first line and offset 3 on the second.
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
  if (last.line == line && last.column == column) return size_;
  const auto it = std::find_if_not(
      tab_stops_.begin(), tab_stops_.end(),
      [&](const TabStop& stop) { return Less(stop, line, column); });
  if (it == tab_stops_.end()) {
    throw std::out_of_range(
        fmt::format("PositionToOffset: {} is beyond end of file ({} lines)",
                    PositionText(line, column), lines_.size()));
  }
  const int64_t byte_column =
      static_cast<int64_t>(column) - static_cast<int64_t>(it->delta);
  // A column inside a tab's expansion maps to the tab's byte or before it. With stops 0->0 and
  // 10->7, column 7 gives byte 0, the tab itself, and is rejected; column 8 gives byte 1.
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
    throw std::out_of_range(
        fmt::format("PositionToOffset: {} is inside a tab (prev offset {}->{}, "
                    "curr offset {}->{})",
                    PositionText(line, column),
                    PositionText(it->line, it->column), it->delta,
                    PositionText(it->line, it->column), it->delta));
  }
  if (line >= lines_.size() ||
      static_cast<uint64_t>(byte_column) >= lines_[line].size()) {
    throw std::out_of_range(fmt::format(
        "PositionToOffset: {} is beyond end of line (size {})",
        PositionText(line, column),
        line < lines_.size() ? lines_[line].size() : 0));
  }
  return LineStart(line) + static_cast<uint64_t>(byte_column);
}

const FileLineIndex& GetFileLineIndex(
    FileLineIndexCache& cache, const std::string& path,
    std::optional<std::filesystem::file_time_type> not_modified_since) {
  // A hit skips the checks below, even when this call passes another time.
  if (const auto it = cache.find(path); it != cache.end()) return *it->second;
  if (not_modified_since.has_value()) {
    ThrowIfModifiedSince(path, *not_modified_since);
  } else {
    ThrowIfDiscarded(path);
  }
  base::File file = base::File::Open(path, O_RDONLY, "rb");
  std::string content = file.ReadAll();
  file.Close();
  // The heap entry stays in place when the map rehashes, which keeps the returned reference valid.
  // It is inserted last, so a throw above leaves the cache unchanged.
  auto entry = std::make_unique<FileLineIndex>(std::move(content));
  const FileLineIndex& result = *entry;
  cache.emplace(path, std::move(entry));
  return result;
}

}  // namespace torvy::cli::lint
