/*
 * Checks the conversion of linter positions and byte offsets to editor ranges with two tables, and
 * the file cache against real files in a temporary directory. Each table case builds a line index
 * from its own text and compares the whole RangeResult, so the whole-file flag is checked along
 * with the range. The inputs count bytes, the expected ranges UTF-16 units, and the two differ
 * only in the cases with non-ASCII text. The cache tests change or omit files on disk to show that
 * both a successful read and a failure are kept.
 */
#include "torvy/cli/lsp/diagnostic_ranges.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lint/results/line_index.h"
#include "torvy/cli/lsp/lsp_test_util.h"

namespace torvy::cli::lsp {
namespace {

using testing::LogCapture;

// Start line and character, then end line and character, all zero-based.
RangeResult R(uint64_t l1, uint64_t c1, uint64_t l2, uint64_t c2,
              bool whole_file = false) {
  return {.range = {{l1, c1}, {l2, c2}}, .whole_file = whole_file};
}

TEST(MakeRangeFromPositionTest, Table) {
  const std::string three = "ab\ncd\nefghij\n";
  struct Case {
    std::string name;
    std::string text;
    uint64_t line;
    // Counts bytes from 1. In the emoji case column 6 is byte 5, after four bytes of emoji and a
    // space; the emoji makes two units and the space one, hence character 3.
    uint64_t column;
    Widen widen;
    RangeResult expected;
  } cases[] = {
      {"inside a line, widened to its end", three, 3, 5, Widen::kYes,
       R(2, 4, 2, 6)},
      {"inside a line, exact", three, 3, 5, Widen::kNo, R(2, 4, 2, 4)},
      {"line 1, column 1 is a place, not the file", three, 1, 1, Widen::kYes,
       R(0, 0, 0, 2)},
      {"column 0 means column 1", three, 2, 0, Widen::kYes, R(1, 0, 1, 2)},
      {"no position: the file, on its first line", three, 0, 0, Widen::kYes,
       R(0, 0, 0, 2, true)},
      {"no position, exact", three, 0, 0, Widen::kNo, R(0, 0, 0, 0, true)},
      {"a line past the file", three, 10, 1, Widen::kYes, R(0, 0, 0, 0, true)},
      {"a column past its line", three, 1, 9, Widen::kYes, R(0, 0, 0, 0, true)},
      {"the line feed's column is on the line", three, 1, 3, Widen::kYes,
       R(0, 2, 0, 2)},
      {"a last line without line feed", "ab\ncd", 2, 1, Widen::kYes,
       R(1, 0, 1, 2)},
      {"a CRLF line ends before its carriage return", "ab\r\ncd\r\n", 1, 1,
       Widen::kYes, R(0, 0, 0, 2)},
      {"an empty file", "", 1, 1, Widen::kYes, R(0, 0, 0, 0, true)},
      // Editors count UTF-16 code units: two for a character outside the
      // basic plane, one for any other.
      {"after an emoji", "\U0001F600 x\n", 1, 6, Widen::kYes, R(0, 3, 0, 4)},
      {"after two-byte and three-byte characters", "\u00e9\u4e2d x\n", 1, 7,
       Widen::kYes, R(0, 3, 0, 4)},
      {"a column inside a character counts it", "\u00e9x\n", 1, 2, Widen::kNo,
       R(0, 1, 0, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const lint::LineIndex index(c.text, 1);
    EXPECT_EQ(MakeRangeFromPosition(c.line, c.column, index, c.widen),
              c.expected);
  }
}

TEST(MakeRangeFromDiagnosticRangeTest, Table) {
  // The lines start at offsets 0, 3 and 6. Offset 7 with length 3 thus runs from 2:1 to 2:4, and
  // length 12 from offset 0 ends on the last line, which makes it the whole file, while length 4
  // ends on the second line and stays a plain range.
  const std::string three = "ab\ncd\nefghij\n";  // 13 bytes
  struct Case {
    std::string name;
    std::string text;
    uint64_t offset;
    uint64_t length;
    Widen widen;
    RangeResult expected;
  } cases[] = {
      {"within a line", three, 7, 3, Widen::kYes, R(2, 1, 2, 4)},
      {"across lines", three, 1, 4, Widen::kYes, R(0, 1, 1, 2)},
      {"at a line start", three, 3, 2, Widen::kNo, R(1, 0, 1, 2)},
      {"up to a line's end, its line feed included", three, 3, 3, Widen::kNo,
       R(1, 0, 2, 0)},
      {"empty, widened to the line's end", three, 7, 0, Widen::kYes,
       R(2, 1, 2, 6)},
      {"empty, exact: an insertion", three, 7, 0, Widen::kNo, R(2, 1, 2, 1)},
      {"the whole file but its last line feed", three, 0, 12, Widen::kYes,
       R(0, 0, 0, 2, true)},
      {"the whole file, exact", three, 0, 13, Widen::kNo, R(0, 0, 3, 0, true)},
      {"from the start to the second line only", three, 0, 4, Widen::kYes,
       R(0, 0, 1, 1)},
      {"empty at the start is a place", three, 0, 0, Widen::kYes,
       R(0, 0, 0, 2)},
      {"an end past the text ends with it", "ab\ncd", 4, 10, Widen::kNo,
       R(1, 1, 1, 2)},
      {"CRLF: widened to before the carriage return", "ab\r\ncd\r\n", 5, 0,
       Widen::kYes, R(1, 1, 1, 2)},
      {"an offset past the text falls back", three, 99, 1, Widen::kYes,
       R(0, 0, 0, 2, true)},
      {"an empty file", "", 0, 0, Widen::kYes, R(0, 0, 0, 0)},
      {"an offset into an empty file falls back", "", 3, 1, Widen::kYes,
       R(0, 0, 0, 0, true)},
      // "a \U0001F600 b\n": the emoji is bytes 2-5, "b" byte 7.
      {"the bytes of an emoji in UTF-16 units", "a \U0001F600 b\n", 2, 4,
       Widen::kNo, R(0, 2, 0, 4)},
      {"after an emoji, widened", "a \U0001F600 b\n", 7, 0, Widen::kYes,
       R(0, 5, 0, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures the message logged by the cases whose offset lies past the text, where the index
    // throws and the range falls back to the whole file.
    LogCapture log;
    const lint::LineIndex index(c.text, 1);
    EXPECT_EQ(MakeRangeFromDiagnosticRange(c.offset, c.length, index, c.widen),
              c.expected);
  }
}

TEST(FileCacheTest, ReadsOnceAndRemembersFailures) {
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("lsp-files-");
  const std::string path = (dir.path() / "a.sh").string();
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // cache reads it.
  std::ofstream(path) << "echo $x\n";
  FileCache cache;
  const std::optional<CachedFile> file = cache.GetFile(path, std::nullopt);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path, path);
  ASSERT_EQ(file->line_index->lines().size(), 1u);
  EXPECT_EQ(file->line_index->lines()[0], "echo $x\n");
  // Read once: a later change on disk is not seen.
  std::ofstream(path) << "changed\n";
  // The line index still holds the text of the first read, although the file was overwritten in
  // between.
  EXPECT_EQ(cache.GetFile(path, std::nullopt)->line_index->lines()[0],
            "echo $x\n");

  // Created only now, so it sees just the messages about the missing file.
  LogCapture log;
  const std::string missing = (dir.path() / "missing.sh").string();
  EXPECT_FALSE(cache.GetFile(missing, std::nullopt));
  // Answered from the set of failed paths, without another attempt to read and without another
  // message.
  EXPECT_FALSE(cache.GetFile(missing, std::nullopt));
  EXPECT_TRUE(cache.Failed(missing));
  const std::string text = log.text();
  EXPECT_EQ(text.rfind("info Failed to get file from cache: ", 0), 0u) << text;
  // The first "Failed" starts at index 5, after "info ", so a search from index 10 can only find a
  // second message.
  EXPECT_EQ(text.find("Failed to get", 10), std::string::npos) << text;
}

TEST(FileCacheTest, AFileChangedAfterTheStartIsRefused) {
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("lsp-files-");
  const std::string path = (dir.path() / "a.sh").string();
  std::ofstream(path) << "echo\n";
  // An hour before the file's own write time, so the file counts as changed later without the test
  // having to wait for the clock.
  const auto start =
      std::filesystem::last_write_time(path) - std::chrono::hours(1);
  LogCapture log;
  FileCache cache;
  EXPECT_FALSE(cache.GetFile(path, start));
  EXPECT_TRUE(cache.Failed(path));
  // The failure sticks to the path: even without a time limit the file is refused, though it
  // exists and can be read.
  EXPECT_FALSE(cache.GetFile(path, std::nullopt));
}

}  // namespace
}  // namespace torvy::cli::lsp
