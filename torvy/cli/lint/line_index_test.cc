/*
 * Checks both conversions of LineIndex against tables of small texts, then against each other, and
 * GetFileLineIndex against real files in a temporary directory. The tables put tabs, carriage
 * returns, multi-byte characters, empty texts and texts with and without a final feed through the
 * same assertions. Error texts are compared in full, so rewording an exception in LineIndex means
 * changing the expectations here.
 */
#include "torvy/cli/lint/line_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <variant>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lint/result_discard.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

using TabStop = LineIndex::TabStop;

// An expected offset, or the text of the std::out_of_range thrown instead.
using Outcome = std::variant<uint64_t, std::string>;

// Turns both alternatives into text, so a case that throws where an offset was expected fails with
// the exception's message in the output.
std::string Describe(const Outcome& outcome) {
  if (const auto* offset = std::get_if<uint64_t>(&outcome)) {
    return std::to_string(*offset);
  }
  return std::get<std::string>(outcome);
}

// Only std::out_of_range becomes an outcome; another exception type would escape and fail the
// test.
Outcome ToOffset(const LineIndex& index, uint64_t line, uint64_t column) {
  try {
    return index.PositionToOffset(line, column);
  } catch (const std::out_of_range& e) {
    return std::string(e.what());
  }
}

TEST(LineIndexTest, PositionToOffset) {
  // The two stops of "\tx\n" at width 8, printed 1-based: columns 0 and 10 become 1:1 and 1:11,
  // with deltas 0 and 7. Columns 1 to 7 lie between the tab's first column and the x at column 8.
  const std::string kInsideTab =
      "is inside a tab (prev offset position 1:1->0, curr offset position "
      "1:11->7)";
  struct {
    std::string text;
    uint64_t tab_width;
    uint64_t line;
    uint64_t column;
    Outcome expected;
  } cases[] = {
      {"ab\ncd", 1, 1, 2, uint64_t{5}},  // the end of the text
      {"ab\ncd", 1, 1, 0, uint64_t{3}},
      {"ab\ncd", 1, 0, 2, uint64_t{2}},  // the line feed itself
      {"ab\ncd", 1, 1, 3,
       std::string("PositionToOffset: position 2:4 is beyond end of file (2 "
                   "lines)")},
      {"ab\ncd", 1, 0, 3,
       std::string("PositionToOffset: position 1:4 is beyond end of line "
                   "(size 3)")},
      {"ab\n", 1, 1, 0, uint64_t{3}},
      {"ab\n", 1, 1, 1,
       std::string("PositionToOffset: position 2:2 is beyond end of file (1 "
                   "lines)")},
      {"", 1, 0, 0, uint64_t{0}},
      {"", 1, 0, 1,
       std::string("PositionToOffset: position 1:2 is beyond end of file (0 "
                   "lines)")},
      {"\tx\n", 8, 0, 0, uint64_t{0}},
      {"\tx\n", 8, 0, 8, uint64_t{1}},
      {"\tx\n", 8, 0, 9, uint64_t{2}},
      {"\tx\n", 8, 0, 1, "PositionToOffset: position 1:2 " + kInsideTab},
      {"\tx\n", 8, 0, 7, "PositionToOffset: position 1:8 " + kInsideTab},
      {"\tx\n", 8, 0, 10,
       std::string("PositionToOffset: position 1:11 is beyond end of line "
                   "(size 3)")},
      {"\tx\n", 8, 1, 0, uint64_t{3}},
      // Tab width 1: a tab is one column like any byte.
      {"\tx\n", 1, 0, 1, uint64_t{1}},
      // A tab in the middle advances to the next stop only.
      {"ab\tc\n\td", 8, 0, 8, uint64_t{3}},
      {"ab\tc\n\td", 8, 1, 8, uint64_t{6}},
      {"ab\tc\n\td", 8, 1, 9, uint64_t{7}},  // end of a text without a feed
      // UTF-8: columns count bytes, so "é" takes two.
      {"\xc3\xa9x\n", 1, 0, 2, uint64_t{2}},
      // CRLF: the carriage return is a byte of its line.
      {"a\r\nb", 1, 0, 1, uint64_t{1}},
      {"a\r\nb", 1, 1, 0, uint64_t{3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << ::testing::PrintToString(c.text) << " w" << c.tab_width
                 << " " << c.line << ":" << c.column);
    // The index only views c.text, which the table keeps alive for the whole loop.
    const LineIndex index(c.text, c.tab_width);
    EXPECT_EQ(Describe(ToOffset(index, c.line, c.column)),
              Describe(c.expected));
  }
}

TEST(LineIndexTest, TabStopsCollapseRunsOfEqualDelta) {
  // The tab gives the first two stops. The third is the end of the text, on the line after the
  // final feed, where the delta is back to 0.
  EXPECT_THAT(LineIndex("\tx\n", 8).tab_stops(),
              ElementsAre(TabStop{0, 0, 0}, TabStop{0, 10, 7},
                          TabStop{1, 0, 0}));
  // Width 1 keeps only the end of the text.
  EXPECT_THAT(LineIndex("ab\ncd", 1).tab_stops(), ElementsAre(TabStop{1, 2, 0}));
  // Even an empty text has a stop, since PositionToOffset reads the last one without checking for
  // an empty list.
  EXPECT_THAT(LineIndex("", 1).tab_stops(), ElementsAre(TabStop{0, 0, 0}));
  // Lines without tabs share delta 0 and collapse into the last one.
  EXPECT_THAT(LineIndex("a\nb\n", 8).tab_stops(),
              ElementsAre(TabStop{2, 0, 0}));
}

TEST(LineIndexTest, OffsetToPosition) {
  struct {
    std::string text;
    uint64_t offset;
    Position expected;
  } cases[] = {
      {"ab\ncd", 0, {1, 1}},  {"ab\ncd", 2, {1, 3}},
      {"ab\ncd", 3, {2, 1}},  {"ab\ncd", 4, {2, 2}},
      {"ab\ncd", 5, {2, 3}},  // the end of a text without a final feed
      {"ab\n", 3, {2, 1}},    // the end after a final feed
      {"a\r\nb", 3, {2, 1}},  {"", 0, {1, 1}},
      // Columns count bytes, tabs included.
      {"\t\tx", 2, {1, 3}},   {"\xc3\xa9x", 2, {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text) + " @" +
                 std::to_string(c.offset));
    // Width 8 shows that this direction ignores tab expansion: offset 2 in "\t\tx" is column 3,
    // not 17.
    const Position p = LineIndex(c.text, 8).OffsetToPosition(c.offset);
    EXPECT_EQ(p.line, c.expected.line);
    EXPECT_EQ(p.column, c.expected.column);
  }
}

TEST(LineIndexTest, OffsetToPositionBeyondTheEndThrows) {
  try {
    // The empty text has its own message, so it is compared word for word.
    LineIndex("", 1).OffsetToPosition(1);
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(),
                 "Tried to retrieve the position in an empty file of "
                 "offset=1, but this is not possible");
  }
  // The size, 3, is still a valid offset; 4 is the first that throws.
  EXPECT_THROW(LineIndex("ab\n", 1).OffsetToPosition(4), std::out_of_range);
}

// The text mixes a tab, a CRLF, an empty line and a two-byte character. Width 1 is required,
// because OffsetToPosition returns byte columns, which a larger width would read as expanded ones.
TEST(LineIndexTest, PositionsRoundTripOverEveryByte) {
  const std::string text = "int\tx;\r\n\n  \xc3\xa9\tend";
  const LineIndex index(text, 1);
  // The bound is inclusive so that the end-of-text position makes the round trip too.
  for (uint64_t offset = 0; offset <= text.size(); ++offset) {
    const Position p = index.OffsetToPosition(offset);
    // Positions come out 1-based and go in 0-based, hence the two subtractions.
    EXPECT_EQ(index.PositionToOffset(p.line - 1, p.column - 1), offset);
  }
}

TEST(GetFileLineIndexTest, ReadsOnceAndChecksTheFile) {
  auto dir = base::AutoDeleteDir::Create("line-index-test");
  const fs::path file = dir.path() / "a.txt";
  std::ofstream(file) << "one\ntwo\n";
  FileLineIndexCache cache;

  const FileLineIndex& first = GetFileLineIndex(cache, file, std::nullopt);
  EXPECT_EQ(first.content, "one\ntwo\n");
  EXPECT_EQ(first.line_index.PositionToOffset(1, 1), 5u);

  // The file now differs from the cached content; getting the same address and the old text back
  // proves that it was not read again.
  std::ofstream(file) << "changed";
  const FileLineIndex& second = GetFileLineIndex(cache, file, std::nullopt);
  EXPECT_EQ(&second, &first);
  EXPECT_EQ(second.content, "one\ntwo\n");

  // A new cache is needed here, as the old one would return its entry before any check ran.
  FileLineIndexCache fresh;
  // One second before the last write, so the file counts as modified since then.
  const auto before = fs::last_write_time(file) - std::chrono::seconds(1);
  try {
    GetFileLineIndex(fresh, file, before);
    ADD_FAILURE() << "no exception";
  } catch (const DiscardError& e) {
    EXPECT_EQ(e.reason(), DiscardReason::kModified);
  }
  try {
    GetFileLineIndex(fresh, dir.path() / "missing", std::nullopt);
    ADD_FAILURE() << "no exception";
  } catch (const DiscardError& e) {
    EXPECT_EQ(e.reason(), DiscardReason::kNotFound);
  }
  // Neither failed call may leave an entry behind.
  EXPECT_TRUE(fresh.empty());
}

}  // namespace
}  // namespace torvy::cli::lint
