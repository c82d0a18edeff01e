// Editor ranges for lint findings: from a linter's 1-based line and column,
// or from a byte offset and length, over the file's line index; and the
// per-submission cache of the files those findings refer to. Columns and
// offsets given count bytes; the characters of the ranges made count UTF-16
// code units of the line, as editors do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "torvy/cli/lsp/records.h"

namespace torvy::cli::lint {
class LineIndex;
}  // namespace torvy::cli::lint

namespace torvy::cli::lsp {

// A range, and whether the finding concerns the file rather than a place.
struct RangeResult {
  Range range;
  bool whole_file = false;

  friend bool operator==(const RangeResult&, const RangeResult&) = default;
};

// Diagnostics grow an empty or file-spanning range to something visible;
// autofix edits keep theirs exact.
enum class Widen { kNo, kYes };

// MakeRangeFromPosition()
//
// The range of a 1-based `line` and `column`: from there to the end of the
// line (widened) or empty. Line 0, a finding without a position, is the
// whole file, shown on its first line. A position outside the file is the
// whole file too, as the empty range at 0:0. A column of 0 means column 1.
RangeResult MakeRangeFromPosition(uint64_t line, uint64_t column,
                                  const lint::LineIndex& index, Widen widen);

// MakeRangeFromDiagnosticRange()
//
// The range of the bytes [offset, offset + length); an end past the text
// ends at the text's end. A non-empty range from offset 0 that reaches the
// last line spans the file: whole file, shown (widened) on the first line.
// Widened, an empty range runs to the end of its line. An offset the index
// cannot place is logged and falls back to MakeRangeFromPosition(0, 0).
RangeResult MakeRangeFromDiagnosticRange(uint64_t offset, uint64_t length,
                                         const lint::LineIndex& index,
                                         Widen widen);

// One file of a FileCache; `line_index` points into the cache.
struct CachedFile {
  std::string path;
  const lint::LineIndex* line_index = nullptr;
};

// The files one submission reads for its findings, each read and indexed
// once; a file that fails is remembered and never read again. For one
// thread at a time.
class FileCache {
 public:
  FileCache();
  ~FileCache();
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // GetFile()
  //
  // The file at the absolute `path`; with `not_modified_since`, a file
  // changed after it (or otherwise discarded) is refused. Nothing, after
  // logging "Failed to get file from cache: {}" the first time, when it
  // cannot be had.
  std::optional<CachedFile> GetFile(
      const std::string& path,
      std::optional<std::filesystem::file_time_type> not_modified_since);

  bool Failed(const std::string& path) const { return failed_.contains(path); }

 private:
  struct Files;
  std::unique_ptr<Files> files_;
  std::unordered_set<std::string> failed_;
};

}  // namespace torvy::cli::lsp
