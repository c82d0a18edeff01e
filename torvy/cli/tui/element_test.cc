/*
 * Checks the element layer through what it prints: most tests build a tree, lay it out on a small
 * screen with Draw and compare the exact text. Expected strings therefore depend on layout and on
 * Screen::ToString, which drops trailing unstyled blanks and puts no newline after the last row.
 */
#include "torvy/cli/tui/element.h"

#include <gtest/gtest.h>
#include <utf8.h>

#include <string>

namespace torvy::cli::tui {
namespace {

std::string Draw(const Element& element, int width, int height) {
  Screen screen(width, height);
  RenderInto(screen, element);
  return screen.ToString();
}

// The three wide characters count 3 * 2 = 6, the combining accent adds nothing to its e, and the
// tab counts 0 between a and b.
TEST(ElementTest, DisplayWidthCountsCodePointsAndWideCharacters) {
  struct {
    std::string text;
    int width;
  } cases[] = {
      {"", 0},       {"abc", 3},     {"héllo", 5}, {"↳ x", 3},
      {"日本語", 6}, {"e\u0301", 1}, {"a\tb", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DisplayWidth(c.text), c.width);
  }
  // The byte 0xff occurs nowhere in valid UTF-8.
  EXPECT_THROW(DisplayWidth("a\xff"), utf8::exception);
}

TEST(ElementTest, HBoxGivesSpareWidthToFlexChildren) {
  // The brackets need 2 of 6 columns, so the empty flexible text grows to 4; the closing bracket
  // keeps those blanks from being dropped.
  Element row = HBox({Text("["), Flex(Text("")), Text("]")});
  EXPECT_EQ(Draw(row, 6, 1), "[    ]");
  // Without a flexible child the spare room stays on the right.
  EXPECT_EQ(Draw(HBox({Text("a"), Text("b")}), 6, 1), "ab");
}

TEST(ElementTest, NarrowBoxCutsTheRightmostChildren) {
  Element row = HBox({Text("abc"), Text("def")});
  EXPECT_EQ(Draw(row, 4, 1), "abcd");
}

TEST(ElementTest, VBoxStacksAndFillerTakesTheRest) {
  Element doc = VBox({Text("top"), Filler(), Text("end")});
  // Filler gets 4 - 2 = 2 empty rows, hence three newlines in a row.
  EXPECT_EQ(Draw(doc, 5, 4), "top\n\n\nend");
  EXPECT_EQ(ComputeRequirement(doc).min_height, 2);
}

TEST(ElementTest, SizeFixesWidthAndCutsText) {
  Element row =
      HBox({Text("abcdef") | Size(Direction::kWidth, Constraint::kEqual, 3),
            Text("|")});
  EXPECT_EQ(Draw(row, 10, 1), "abc|");
}

TEST(ElementTest, StylesBecomeSgrSequences) {
  Element row = HBox({Text("ok") | Foreground(Color::kGreen), Text(" "),
                      Text("no") | Bold() | Underlined(),
                      Text("!") | Foreground(Color::kRedLight)});
  EXPECT_EQ(Draw(row, 10, 1),
            "\x1b[0m\x1b[32mok\x1b[0m \x1b[0m\x1b[1;4mno\x1b[0m\x1b[91m!"
            "\x1b[0m");
}

TEST(ElementTest, BackgroundsOfBothHalvesOfThePalette) {
  Element row = HBox({Text("a") | Background(Color::kBlue),
                      Text("b") | Background(Color::kWhite) | Bold() |
                          Foreground(Color::kGrayDark)});
  // Blue is 40 + 4 = 44; white, in the light half, is 100 + 7 = 107.
  EXPECT_EQ(Draw(row, 4, 1), "\x1b[0m\x1b[44ma\x1b[0m\x1b[1;90;107mb\x1b[0m");
}

TEST(ElementTest, WideGlyphTakesTwoColumnsAndIsNotSplit) {
  EXPECT_EQ(Draw(HBox({Text("日本"), Text("x")}), 10, 1), "日本x");
  // Three columns hold one wide glyph; the second would be cut in half.
  EXPECT_EQ(Draw(Text("日本"), 3, 1), "日");
}

TEST(ElementTest, SpinnerWrapsAroundItsCharset) {
  EXPECT_EQ(Draw(Spinner(kSpinnerLine, 0), 1, 1), "-");
  EXPECT_EQ(Draw(Spinner(kSpinnerLine, 5), 1, 1), "\\");
}

}  // namespace
}  // namespace torvy::cli::tui
