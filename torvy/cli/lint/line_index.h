// Positions in files: LineIndex splits a text into lines once and converts
// byte offsets to 1-based line and byte column, and 0-based lines and
// (possibly tab-expanded) columns to byte offsets. GetFileLineIndex reads a
// file once per caller-owned cache, after the discard checks.
//
//   LineIndex index(text, /*tab_width=*/1);
//   Position p = index.OffsetToPosition(17);       // 1-based
//   uint64_t offset = index.PositionToOffset(line - 1, column - 1);
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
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
