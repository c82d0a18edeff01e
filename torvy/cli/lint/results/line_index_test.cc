/*
 * Checks the conversions between byte offsets, line and column positions and tool columns against
 * tables of small texts, and the per-file cache against real files. An index is a view, so the
 * tables, locals and literals here own the text for as long as an index over it is used. Expected
 * errors sit in the same tables as expected offsets, and Describe turns either into text so that
 * the two can be compared. The cache test depends on its order of steps, since it rewrites the
 * file between two lookups.
 */
#include "torvy/cli/lint/results/line_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <variant>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

using TabStop = LineIndex::TabStop;

// An expected offset, or the text of the std::out_of_range thrown instead.
using Outcome = std::variant<uint64_t, std::string>;

// With both kinds of outcome as text, an unexpected throw shows up as its message set against,
// say, "5", and the remaining cases still run.
std::string Describe(const Outcome& outcome) {
  if (const auto* offset = std::get_if<uint64_t>(&outcome)) {
    return std::to_string(*offset);
  }
  return std::get<std::string>(outcome);
}

Outcome ToOffset(const LineIndex& index, uint64_t line, uint64_t column) {
  try {
    return index.PositionToOffset(line, column);
  } catch (const std::out_of_range& e) {
    return std::string(e.what());
  }
}

// In "\tx\n" at width 8 the tab fills columns 0 to 7, x is column 8 and the feed column 9.
// Subtracting the delta of 7 gives bytes 1 and 2 for the last two; column 10 would give 3, the
// start of the next line, and is refused. Column 7 would subtract to 0 but is refused as well,
// because only column 0 stands for the tab's byte.
TEST(LineIndexTest, PositionToOffset) {
  // Both in-tab errors end with the two tab stops around the column, printed 1-based: the stop {0,
  // 10, 7} appears as 1:11->7.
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
    // PrintToString escapes tabs and feeds, which keeps the trace of a failing case on one
    // readable line.
    SCOPED_TRACE(::testing::Message()
                 << ::testing::PrintToString(c.text) << " w" << c.tab_width
                 << " " << c.line << ":" << c.column);
    const LineIndex index(c.text, c.tab_width);
    EXPECT_EQ(Describe(ToOffset(index, c.line, c.column)),
              Describe(c.expected));
  }
}

TEST(LineIndexTest, TabStopsCollapseRunsOfEqualDelta) {
  // The first stop covers the tab's own column, the second the columns after it, where eight
  // columns stand for one byte and the delta is 7. Its column 10 is the expanded length of the
  // line, 8 + 1 + 1. The last stop is the end of the text, at the start of the line after the
  // final feed.
  EXPECT_THAT(
      LineIndex("\tx\n", 8).tab_stops(),
      ElementsAre(TabStop{0, 0, 0}, TabStop{0, 10, 7}, TabStop{1, 0, 0}));
  // Width 1 keeps only the end of the text.
  EXPECT_THAT(LineIndex("ab\ncd", 1).tab_stops(),
              ElementsAre(TabStop{1, 2, 0}));
  // An empty text has no lines but still gets its end entry, so the list of stops is not empty.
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
      {"ab\ncd", 0, {1, 1}},
      {"ab\ncd", 2, {1, 3}},
      {"ab\ncd", 3, {2, 1}},
      {"ab\ncd", 4, {2, 2}},
      {"ab\ncd", 5, {2, 3}},  // the end of a text without a final feed
      {"ab\n", 3, {2, 1}},    // the end after a final feed
      {"a\r\nb", 3, {2, 1}},
      {"", 0, {1, 1}},
      // Columns count bytes, tabs included.
      {"\t\tx", 2, {1, 3}},
      {"\xc3\xa9x", 2, {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text) + " @" +
                 std::to_string(c.offset));
    // The tab width of 8 must not affect this direction: in "\t\tx" the x is at offset 2 and gets
    // byte column 3, although its expanded 0-based column is 16.
    const Position p = LineIndex(c.text, 8).OffsetToPosition(c.offset);
    EXPECT_EQ(p.line, c.expected.line);
    EXPECT_EQ(p.column, c.expected.column);
  }
}

TEST(LineIndexTest, OffsetToPositionBeyondTheEndThrows) {
  try {
    LineIndex("", 1).OffsetToPosition(1);
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(),
                 "Tried to retrieve the position in an empty file of "
                 "offset=1, but this is not possible");
  }
  // Offset 3 equals the size and still has a position, which makes 4 the first offset that must
  // throw.
  EXPECT_THROW(LineIndex("ab\n", 1).OffsetToPosition(4), std::out_of_range);
}

TEST(LineIndexTest, PositionsRoundTripOverEveryByte) {
  const std::string text = "int\tx;\r\n\n  \xc3\xa9\tend";
  // The width must be 1 for a round trip, since OffsetToPosition returns byte columns while
  // PositionToOffset would read them as expanded columns at a larger width.
  const LineIndex index(text, 1);
  // The bound includes the size, 17, which maps to 3:9 and back. Offset 12, the second byte of
  // "é", also survives, because plain byte columns may point inside a character.
  for (uint64_t offset = 0; offset <= text.size(); ++offset) {
    const Position p = index.OffsetToPosition(offset);
    EXPECT_EQ(index.PositionToOffset(p.line - 1, p.column - 1), offset);
  }
}

// Columns in a tool's unit, with a tab, "é" and an emoji before "x":
// "\t\xC3\xA9\xF0\x9F\x98\x80x" has "x" at byte 7.
TEST(LineIndexTest, PositionToOffsetInAToolsUnit) {
  const std::string kWide = "\t\xC3\xA9\xF0\x9F\x98\x80x\nend";
  const std::string kInside = "inside a character";
  const ColumnRule bytes{ColumnUnit::kBytes, 1};
  const ColumnRule chars{ColumnUnit::kCodePoints, 1};
  // At width 8 "é" is column 8 and the emoji starts at column 9. It takes one column in code
  // points, so x is column 10, and two in UTF-16, so x is column 11.
  const ColumnRule chars8{ColumnUnit::kCodePoints, 8};
  const ColumnRule utf16{ColumnUnit::kUtf16, 1};
  const ColumnRule utf16x8{ColumnUnit::kUtf16, 8};
  struct {
    ColumnRule rule;
    uint64_t line;
    uint64_t column;
    Outcome expected;  // an error's expected part
  } cases[] = {
      {bytes, 0, 7, uint64_t{7}},
      {bytes, 0, 2, kInside},  // the second byte of "é"
      {chars, 0, 3, uint64_t{7}},
      {chars, 0, 2, uint64_t{3}},
      {chars8, 0, 10, uint64_t{7}},  // the tab takes eight
      {chars8, 0, 4, kInside},
      {utf16, 0, 4, uint64_t{7}},
      {utf16, 0, 3, kInside},  // between the emoji's two units
      {utf16x8, 0, 11, uint64_t{7}},
      {utf16, 0, 5, uint64_t{8}},  // the line feed itself
      {utf16, 0, 6, std::string("beyond end of line")},
      {utf16, 1, 3, uint64_t{12}},  // the end of a text without a feed
      {utf16, 1, 4, std::string("beyond end of line")},
      {utf16, 2, 0, std::string("beyond end of file")},
  };
  // The index has width 1 on purpose: the rules with width 8 must take effect through the rule
  // argument alone.
  const LineIndex index(kWide, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << static_cast<int>(c.rule.unit) << "/" << c.rule.tab_width
                 << " " << c.line << ":" << c.column);
    try {
      const uint64_t offset = index.PositionToOffset(c.line, c.column, c.rule);
      EXPECT_EQ(Describe(c.expected), std::to_string(offset));
    } catch (const CharacterSplitError& e) {
      // This handler has to come before the one for std::out_of_range, its base class, which would
      // otherwise catch the split cases too.
      EXPECT_EQ(Describe(c.expected), kInside) << e.what();
    } catch (const std::out_of_range& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(Describe(c.expected)));
      // A split position reported as a plain std::out_of_range must fail even if its message
      // happens to contain the expected words.
      EXPECT_NE(Describe(c.expected), kInside);
    }
  }
  // A byte that is no UTF-8 counts as one character.
  const LineIndex invalid("\xFF\xC3x", 1);
  // The stray FF and the C3 without its second byte count one each, so x is column 2 and byte 2 in
  // both units.
  EXPECT_EQ(invalid.PositionToOffset(0, 2, chars), 2u);
  EXPECT_EQ(invalid.PositionToOffset(0, 2, utf16), 2u);
  // With no lines at all, 0:0 is already the end of the text; after a final feed the end is column
  // 0 of the line that follows.
  EXPECT_EQ(LineIndex("", 1).PositionToOffset(0, 0, utf16), 0u);
  EXPECT_EQ(LineIndex("a\n", 1).PositionToOffset(1, 0, utf16), 2u);
}

TEST(LineIndexTest, ColumnInRuleInvertsByteColumn) {
  const std::string line = "\t\xC3\xA9\xF0\x9F\x98\x80x\n";
  const ColumnRule rules[] = {{ColumnUnit::kBytes, 1},
                              {ColumnUnit::kCodePoints, 8},
                              {ColumnUnit::kUtf16, 1},
                              {ColumnUnit::kUtf16, 4}};
  for (const ColumnRule rule : rules) {
    // These bytes each start a character, which the round trip needs. Byte 5 lies inside the
    // emoji, so it would come back as 3, the emoji's first byte.
    for (const uint64_t byte : {0, 1, 3, 7, 8}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(rule.unit) << "/"
                                        << rule.tab_width << " @" << byte);
      EXPECT_EQ(ByteColumn(line, ColumnInRule(line, byte, rule), rule), byte);
    }
  }
  // A byte inside a character gives that character's column.
  EXPECT_EQ(ColumnInRule(line, 5, {ColumnUnit::kUtf16, 1}), 2u);
}

// The literal is cut before "b" because b is a hex digit and would be read as part of the \x80
// escape.
TEST(LineIndexTest, OffsetOfUnitsCountsTheWholeText) {
  // "a\né" then an emoji then "b": line feeds count like any character.
  const std::string text =
      "a\n\xC3\xA9\xF0\x9F\x98\x80"
      "b";
  EXPECT_EQ(OffsetOfUnits(text, 0, ColumnUnit::kUtf16), 0u);
  EXPECT_EQ(OffsetOfUnits(text, 3, ColumnUnit::kUtf16), 4u);
  EXPECT_EQ(OffsetOfUnits(text, 5, ColumnUnit::kUtf16), 8u);
  EXPECT_EQ(OffsetOfUnits(text, 6, ColumnUnit::kUtf16), 9u);
  EXPECT_EQ(OffsetOfUnits(text, 4, ColumnUnit::kCodePoints), 8u);
  // The emoji covers UTF-16 units 3 and 4, so a count of 4 stops between its halves, while 3 and 5
  // give its edges at bytes 4 and 8.
  EXPECT_THROW(OffsetOfUnits(text, 4, ColumnUnit::kUtf16), CharacterSplitError);
  EXPECT_THROW(OffsetOfUnits(text, 3, ColumnUnit::kBytes), CharacterSplitError);
  EXPECT_THROW(OffsetOfUnits(text, 7, ColumnUnit::kUtf16), std::out_of_range);
}

TEST(Utf8Test, CharacterBoundaries) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80\xA9\xE2\x82z";
  // a | é é | emoji x4 | stray continuation | truncated E2 82 | z
  const bool expected[] = {true,  true, false, true, false, false,
                           false, true, true,  true, true,  true};
  // There is one entry per byte plus one for the end; stopping here on a mismatch keeps the loop
  // from reading past the array.
  ASSERT_EQ(std::size(expected), text.size() + 1);
  for (uint64_t offset = 0; offset <= text.size(); ++offset) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(IsCharacterBoundary(text, offset), expected[offset]);
  }
  // Overlong forms and surrogates are no characters.
  EXPECT_TRUE(IsCharacterBoundary("\xC0\x80", 1));
  // These bytes would encode U+D800, the first surrogate, so each of them stands alone.
  EXPECT_TRUE(IsCharacterBoundary("\xED\xA0\x80", 1));
  EXPECT_TRUE(IsCharacterBoundary("\xE0\x80\x80", 2));
  // U+D7FF is the last character before the surrogates, so these three bytes do belong together.
  EXPECT_FALSE(IsCharacterBoundary("\xED\x9F\xBF", 2));
}

TEST(Utf8Test, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(ReplaceInvalidUtf8("bad \xFF\xFE bytes end"),
            "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes end");
  EXPECT_EQ(ReplaceInvalidUtf8("\xC3\xA9\xF0\x9F\x98\x80"),
            "\xC3\xA9\xF0\x9F\x98\x80");
  // A truncated sequence gives one replacement per byte, not one for the whole sequence.
  EXPECT_EQ(ReplaceInvalidUtf8("x\xE2\x82"), "x\xEF\xBF\xBD\xEF\xBF\xBD");
  // The explicit length of 3 is needed, since a string built from the bare literal would end at
  // the zero byte.
  EXPECT_EQ(ReplaceInvalidUtf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(GetFileLineIndexTest, ReadsOnceAndChecksTheFile) {
  auto dir = base::AutoDeleteDir::Create("line-index-test");
  const fs::path file = dir.path() / "a.txt";
  // The temporary stream closes at the end of the statement, so the content is in the file before
  // the lookup reads it.
  std::ofstream(file) << "one\ntwo\n";
  FileLineIndexCache cache;

  const FileLineIndex& first = GetFileLineIndex(cache, file, std::nullopt);
  EXPECT_EQ(first.content, "one\ntwo\n");
  EXPECT_EQ(first.line_index.PositionToOffset(1, 1), 5u);

  std::ofstream(file) << "changed";
  const FileLineIndex& second = GetFileLineIndex(cache, file, std::nullopt);
  // The same address shows that the entry was reused; the old content shows that the file was not
  // read again.
  EXPECT_EQ(&second, &first);
  EXPECT_EQ(second.content, "one\ntwo\n");

  FileLineIndexCache fresh;
  // A limit one second before the last write makes the file count as modified without any waiting.
  // The fresh cache matters, as the other one already holds this path.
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
  // Neither failed lookup may leave an entry behind, or a later call would find it and skip the
  // checks.
  EXPECT_TRUE(fresh.empty());
}

}  // namespace
}  // namespace torvy::cli::lint
