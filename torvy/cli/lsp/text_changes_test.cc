/*
 * Runs tables of texts, positions and change lists through ResolvePosition(), ApplyChanges() and
 * ContentChangesToJson() and compares offsets, results and messages exactly. Change() and Whole()
 * build the inputs for the later tests. LogCapture shows what was logged, so a success can be held
 * to silence and a failure to its precise lines.
 */
#include "torvy/cli/lsp/text_changes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "torvy/cli/lsp/lsp_test_util.h"

namespace torvy::cli::lsp {
namespace {

using testing::LogCapture;

// The literals are split because a hex escape takes in every hex digit after it: "\x80b" would be
// read as one escape, not as a byte and the letter b.
TEST(ResolvePositionTest, Table) {
  // a, U+1F600 (four bytes, a surrogate pair), b.
  const std::string astral =
      "a\xF0\x9F\x98\x80"
      "b";
  struct Case {
    std::string name;
    std::string text;
    Position position;
    // Counted in bytes, while the position counts UTF-16 units. In `astral`, character 3 is byte
    // 5: one unit and one byte for "a", then two units and four bytes for the pair.
    size_t offset;
  } cases[] = {
      {"start", "abc\n", {0, 0}, 0},
      {"after the last line feed", "abc\n", {1, 0}, 4},
      {"line end", "abc", {0, 3}, 3},
      {"past the line end means the line end", "abc", {0, 4}, 3},
      {"far past the line end", "abc\ndef", {0, UINT64_MAX}, 3},
      {"empty text", "", {0, 0}, 0},
      {"empty text, past the end", "", {0, 1}, 0},
      {"second line", "ab\ncd\nef", {1, 1}, 4},
      {"before a surrogate pair", astral, {0, 1}, 1},
      {"inside a surrogate pair", astral, {0, 2}, 5},
      {"after a surrogate pair", astral, {0, 3}, 5},
      {"after the pair's line", astral, {0, 4}, 6},
      {"two-byte character", "\xC3\xA9x", {0, 1}, 2},
      {"three-byte character",
       "\xE2\x82\xAC"
       "x",
       {0, 1},
       3},
      {"carriage return counts as a character", "ab\r\ncd", {0, 3}, 3},
      {"carriage return, past it", "ab\r\ncd", {0, 4}, 3},
      {"sequence cut short by the line end", "a\xF0\x9F\nb", {0, 2}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolvePosition(c.text, c.position), c.offset);
  }
}

// In the two UTF-8 cases the wanted character lies beyond the bad byte, so the walk along the line
// has to cross it.
TEST(ResolvePositionTest, Failures) {
  struct Case {
    std::string text;
    Position position;
    std::string message;
  } cases[] = {
      {"abc\n", {2, 0}, "Position line 2 is out of range."},
      {"abc", {1, 0}, "Position line 1 is out of range."},
      {"", {1, 0}, "Position line 1 is out of range."},
      {"a\x80z", {0, 2}, "Invalid UTF-8, 0x80"},
      {"\xFF", {0, 1}, "Invalid UTF-8, 0xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      ResolvePosition(c.text, c.position);
      // This records a failure without throwing, so the handlers below do not catch it.
      ADD_FAILURE() << "no error";
    } catch (const std::out_of_range& e) {
      // std::out_of_range derives from std::logic_error, so the std::runtime_error handler would
      // not catch it.
      EXPECT_EQ(e.what(), c.message);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// Start line and character, then end line and character, all from zero, with the end exclusive.
// Change(0, 1, 2, 1, "-") on "ab\ncd\nef" replaces bytes 1 to 6 and leaves "a-f".
ContentChange Change(uint64_t l1, uint64_t c1, uint64_t l2, uint64_t c2,
                     std::string text) {
  return {.range = Range{{l1, c1}, {l2, c2}}, .text = std::move(text)};
}

ContentChange Whole(std::string text) {
  return {.range = std::nullopt, .text = std::move(text)};
}

TEST(ApplyChangesTest, Table) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<ContentChange> changes;
    std::string result;
  } cases[] = {
      {"insert", "abc", {Change(0, 1, 0, 1, "X")}, "aXbc"},
      {"replace across lines", "ab\ncd\nef", {Change(0, 1, 2, 1, "-")}, "a-f"},
      {"each change sees the one before",
       "hello",
       {Change(0, 0, 0, 5, "a\nb"), Change(1, 1, 1, 1, "c")},
       "a\nbc"},
      {"no range replaces the whole text",
       "old",
       {Change(0, 0, 0, 1, "O"), Whole("new\n"), Change(1, 0, 1, 0, "!")},
       "new\n!"},
      {"after a surrogate pair",
       "\xF0\x9F\x98\x80"
       "x",
       {Change(0, 2, 0, 3, "y")},
       "\xF0\x9F\x98\x80"
       "y"},
      {"past the line end appends to the line",
       "ab\ncd",
       {Change(0, 9, 0, 9, "!")},
       "ab!\ncd"},
      {"no changes", "same", {}, "same"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(ApplyChanges(c.text, c.changes), c.result);
    EXPECT_EQ(log.text(), "");
  }
}

TEST(ApplyChangesTest, FailureLogsAndLeavesTheTextAlone) {
  const std::string text = "abc";
  // The first change is valid and the second is not, so the failure comes after one step has
  // succeeded. The log must still list both.
  const std::vector<ContentChange> changes = {Change(0, 0, 0, 1, "X"),
                                              Change(5, 0, 5, 0, "Y")};
  LogCapture log;
  EXPECT_THROW(ApplyChanges(text, changes), std::out_of_range);
  EXPECT_EQ(text, "abc");
  // The keys come out in alphabetical order, "end" before "start", because nlohmann::json keeps
  // objects sorted by key.
  EXPECT_EQ(
      log.text(),
      "error Failed to apply changes: Position line 5 is out of range.\n"
      R"(error Changes: {"changes":[{"range":{"end":{"character":1,"line":0},"start":{"character":0,"line":0}},"text":"X"},{"range":{"end":{"character":0,"line":5},"start":{"character":0,"line":5}},"text":"Y"}]})"
      "\n");
}

TEST(ApplyChangesTest, RangeEndingBeforeItsStartIsRefused) {
  LogCapture log;
  // Both ends exist in the text, at bytes 4 and 1, so only their order can be the reason for the
  // refusal.
  EXPECT_THROW(ApplyChanges("abcdef", {Change(0, 4, 0, 1, "")}),
               std::out_of_range);
  EXPECT_THAT(log.text(),
              ::testing::HasSubstr("Range end 0:1 lies before its start 0:4."));
}

TEST(ContentChangesToJsonTest, RangeOnlyWhenSet) {
  EXPECT_EQ(
      ContentChangesToJson({Whole("all"), Change(0, 1, 0, 2, "x")}).dump(),
      R"([{"text":"all"},{"range":{"end":{"character":2,"line":0},"start":{"character":1,"line":0}},"text":"x"}])");
}

}  // namespace
}  // namespace torvy::cli::lsp
