// Positions in files: LineIndex splits a text into lines once and converts
// byte offsets to 1-based line and byte column, and 0-based lines and
// (possibly tab-expanded) columns to byte offsets. GetFileLineIndex reads a
// file once per caller-owned cache, after the discard checks. Tools count
// columns in bytes, characters or UTF-16 units (ColumnRule); the conversions
// between those and byte columns live here too.
//
//   LineIndex index(text, /*tab_width=*/1);
//   Position p = index.OffsetToPosition(17);       // 1-based
//   uint64_t offset = index.PositionToOffset(line - 1, column - 1);
//   uint64_t at = index.PositionToOffset(line - 1, column - 1,
//                                        {ColumnUnit::kUtf16, 1});
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace torvy::cli::lint {

// A 1-based line and byte column.
struct Position {
  uint64_t line = 0;
  uint64_t column = 0;

  friend bool operator==(const Position&, const Position&) = default;
};

// What one column of a tool counts.
enum class ColumnUnit : uint8_t {
  kBytes,       // UTF-8 bytes
  kCodePoints,  // Unicode characters; a byte that is no UTF-8 counts as one
  kUtf16,       // UTF-16 code units: two for a character above U+FFFF
};

// A tool's way of counting columns: the unit, and with `tab_width` above 1
// a tab advances to the next multiple of it.
struct ColumnRule {
  ColumnUnit unit = ColumnUnit::kBytes;
  uint64_t tab_width = 1;
};

// A position that falls inside a character under its column rule.
class CharacterSplitError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// Utf8CharLength()
//
// The bytes of the UTF-8 character at `offset` (below the size); 1 for a
// byte that starts no valid character.
size_t Utf8CharLength(std::string_view text, size_t offset);

// IsCharacterBoundary()
//
// Whether `offset` (up to the size) does not fall inside a valid UTF-8
// character: bytes that form no character are characters of their own.
bool IsCharacterBoundary(std::string_view text, uint64_t offset);

// ReplaceInvalidUtf8()
//
// `text` with every byte that forms no UTF-8 character replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text);

// ByteColumn()
//
// The 0-based byte column of the 0-based `column` of `line` counted under
// `rule`. The column just past the line's last byte is allowed only when
// `line` has no line feed. Throws std::out_of_range beyond the line, and
// CharacterSplitError inside a character (within a tab's expansion, between
// the two UTF-16 units of one character, among the bytes of one).
uint64_t ByteColumn(std::string_view line, uint64_t column, ColumnRule rule);

// OffsetOfUnits()
//
// The byte offset in `text` after its first `count` units of `unit`, line
// feeds counted like any character (ESLint's ranges index the whole text).
// Throws std::out_of_range beyond the end and CharacterSplitError inside a
// character.
uint64_t OffsetOfUnits(std::string_view text, uint64_t count, ColumnUnit unit);

// ColumnInRule()
//
// The inverse: the 0-based column under `rule` of the character that holds
// the 0-based `byte_column` of `line` (the line's end past it).
uint64_t ColumnInRule(std::string_view line, uint64_t byte_column,
                      ColumnRule rule);

// A view over a text, which must outlive it. Lines end at line feeds only,
// so a carriage return belongs to its line.
class LineIndex {
 public:
  // One breakpoint of the tab-expanded columns: on `line` (0-based), the
  // columns up to `column` map to bytes by subtracting `delta`. The last
  // entry is the end of the text.
  struct TabStop {
    uint64_t line = 0;
    uint64_t column = 0;
    uint64_t delta = 0;

    friend bool operator==(const TabStop&, const TabStop&) = default;
  };

  // `tab_width` is at least 1; 1 makes every column a byte column.
  LineIndex(std::string_view text, uint64_t tab_width);

  // OffsetToPosition()
  //
  // The 1-based line and byte column of `offset`. The end of the text gives
  // the position just past its last byte (line + 1, column 1 after a final
  // line feed). Throws std::out_of_range beyond the end.
  Position OffsetToPosition(uint64_t offset) const;

  // PositionToOffset()
  //
  // The byte offset of the 0-based `line` and `column`; the column counts
  // tab-expanded columns when the tab width is above 1. The end-of-text
  // position gives the size. Throws std::out_of_range beyond the end of the
  // file or of the line, and inside a tab's expansion.
  uint64_t PositionToOffset(uint64_t line, uint64_t column) const;

  // The byte offset of the 0-based `line` and `column` counted under
  // `rule`, whatever the index's tab width. The end-of-text position gives
  // the size. Throws std::out_of_range as ByteColumn() does and beyond the
  // end of the file.
  uint64_t PositionToOffset(uint64_t line, uint64_t column,
                            ColumnRule rule) const;

  const std::vector<std::string_view>& lines() const { return lines_; }
  const absl::InlinedVector<TabStop, 1>& tab_stops() const {
    return tab_stops_;
  }
  uint64_t size() const { return size_; }

 private:
  void AddTabStop(TabStop stop);
  // Byte offset of the start of line `line` from the start of the text.
  uint64_t LineStart(size_t line) const;

  std::vector<std::string_view> lines_;
  absl::InlinedVector<TabStop, 1> tab_stops_;
  uint64_t size_ = 0;
};

// A file's content with its index (tab width 1). Not movable: the index
// points into the content.
struct FileLineIndex {
  explicit FileLineIndex(std::string text)
      : content(std::move(text)), line_index(content, 1) {}
  FileLineIndex(const FileLineIndex&) = delete;
  FileLineIndex& operator=(const FileLineIndex&) = delete;

  const std::string content;
  const LineIndex line_index;
};

// One per parse or per long-lived caller; never shared between threads.
using FileLineIndexCache =
    absl::flat_hash_map<std::string, std::unique_ptr<FileLineIndex>>;

// GetFileLineIndex()
//
// The cached entry of `path` (an absolute path text), read on the first
// call only. Before reading: ThrowIfModifiedSince() with
// `not_modified_since` when given, else ThrowIfDiscarded(). Throws
// DiscardError and the file errors.
const FileLineIndex& GetFileLineIndex(
    FileLineIndexCache& cache, const std::string& path,
    std::optional<std::filesystem::file_time_type> not_modified_since);

}  // namespace torvy::cli::lint
