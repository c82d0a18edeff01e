#include "torvy/cli/lsp/diagnostic_ranges.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "torvy/cli/lint/results/line_index.h"
#include "torvy/cli/lsp/log.h"

namespace torvy::cli::lsp {
namespace {

// Just past the content of line `line`: before its line feed, and before a
// carriage return that ends it, since editors count that as the line end.
uint64_t EndOfLine(const lint::LineIndex& index, uint64_t line) {
  std::string_view text = index.lines()[line];
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text.size();
}

Position ZeroBased(const lint::Position& position) {
  return {position.line - 1, position.column - 1};
}

// The UTF-16 code units of the first `bytes` bytes of `line`: what editors
// count. A byte inside a character counts the whole character.
uint64_t Utf16Units(std::string_view line, uint64_t bytes) {
  bytes = std::min<uint64_t>(bytes, line.size());
  while (!lint::IsCharacterBoundary(line, bytes)) ++bytes;
  return lint::ColumnInRule(line, bytes, {lint::ColumnUnit::kUtf16, 1});
}

Position ToUtf16(const lint::LineIndex& index, const Position& position) {
  if (position.line >= index.lines().size()) return position;
  return {position.line,
          Utf16Units(index.lines()[position.line], position.character)};
}

RangeResult ToUtf16(const lint::LineIndex& index, RangeResult result) {
  result.range.start = ToUtf16(index, result.range.start);
  result.range.end = ToUtf16(index, result.range.end);
  return result;
}

// The ranges below are worked out in bytes and converted at the end.
RangeResult RangeFromPositionInBytes(uint64_t line, uint64_t column,
                                     const lint::LineIndex& index,
                                     Widen widen) {
  const uint64_t lines = index.lines().size();
  if (line == 0) {
    // No position: the file as a whole, on its first line.
    RangeResult result{.range = {}, .whole_file = true};
    if (widen == Widen::kYes && lines > 0) {
      result.range.end = {0, EndOfLine(index, 0)};
    }
    return result;
  }
  const uint64_t l = line - 1;
  const uint64_t c = column == 0 ? 0 : column - 1;
  if (l >= lines || c >= index.lines()[l].size()) {
    return {.range = {}, .whole_file = true};
  }
  RangeResult result{.range = {{l, c}, {l, c}}, .whole_file = false};
  if (widen == Widen::kYes)
    result.range.end = {l, std::max(c, EndOfLine(index, l))};
  return result;
}

RangeResult RangeFromOffsetsInBytes(uint64_t offset, uint64_t length,
                                    const lint::LineIndex& index, Widen widen) {
  try {
    const uint64_t end_offset = std::min(offset + length, index.size());
    const Position start = ZeroBased(index.OffsetToPosition(offset));
    Position end =
        ZeroBased(index.OffsetToPosition(std::max(end_offset, offset)));
    const uint64_t lines = index.lines().size();
    RangeResult result{.range = {start, end}, .whole_file = false};
    // From the first byte to the last line: the file as a whole.
    if (offset == 0 && length > 0 && lines > 0 && end.line + 1 >= lines) {
      result.whole_file = true;
      if (widen == Widen::kYes) result.range.end = {0, EndOfLine(index, 0)};
    }
    if (widen == Widen::kYes && result.range.start == result.range.end &&
        start.line < lines) {
      result.range.end = {
          start.line, std::max(start.character, EndOfLine(index, start.line))};
    }
    return result;
  } catch (const std::exception& e) {
    LSP_LOG(info,
            "Failed to create range, file cannot be open for read, unable to "
            "resolve positions: {}",
            e.what());
    return RangeFromPositionInBytes(0, 0, index, widen);
  }
}

}  // namespace

RangeResult MakeRangeFromPosition(uint64_t line, uint64_t column,
                                  const lint::LineIndex& index, Widen widen) {
  return ToUtf16(index, RangeFromPositionInBytes(line, column, index, widen));
}

RangeResult MakeRangeFromDiagnosticRange(uint64_t offset, uint64_t length,
                                         const lint::LineIndex& index,
                                         Widen widen) {
  return ToUtf16(index, RangeFromOffsetsInBytes(offset, length, index, widen));
}

struct FileCache::Files {
  lint::FileLineIndexCache cache;
};

FileCache::FileCache() : files_(std::make_unique<Files>()) {}
FileCache::~FileCache() = default;

std::optional<CachedFile> FileCache::GetFile(
    const std::string& path,
    std::optional<std::filesystem::file_time_type> not_modified_since) {
  if (failed_.contains(path)) return std::nullopt;
  try {
    const lint::FileLineIndex& file =
        lint::GetFileLineIndex(files_->cache, path, not_modified_since);
    return CachedFile{.path = path, .line_index = &file.line_index};
  } catch (const std::exception& e) {
    failed_.insert(path);
    LSP_LOG(info, "Failed to get file from cache: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace torvy::cli::lsp
