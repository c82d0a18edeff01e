/*
 * Checks the preview's exact bytes, colour codes included, by running RenderDiffPreview on small
 * in-memory contents. Render and Gutter keep the expectations short, and Lines builds numbered
 * input for the tests of cutting and hunk numbering. The file named in Render need not exist, as
 * both contents are passed in.
 */
#include "torvy/cli/lint/results/diff_preview.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace torvy::cli::lint {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kGray = "\x1b[90m";
const std::string kRed = "\x1b[31m";
const std::string kGreen = "\x1b[32m";
const std::string kReset = "\x1b[0m";

// The caller pads number to the hunk's width; blanks stand for an added line, which has no number
// in the old contents.
std::string Gutter(const std::string& number) {
  return kGray + "  " + number + " | " + kReset;
}

struct Preview {
  std::string text;
  uint64_t first_changed;
};

Preview Render(const std::string& current, const std::string& proposed) {
  Preview p;
  p.first_changed = RenderDiffPreview(p.text, current.data(), current.size(),
                                      proposed.data(), proposed.size(),
                                      base::AbsolutePath("/repo"), "dir/a.txt");
  return p;
}

// "line 1\n" ... "line n\n".
std::string Lines(int from, int to, const std::string& word = "line") {
  std::string text;
  for (int i = from; i <= to; ++i)
    text += word + " " + std::to_string(i) + "\n";
  return text;
}

TEST(DiffPreviewTest, EqualContentsGiveNothing) {
  const Preview p = Render("a\nb\n", "a\nb\n");
  EXPECT_EQ(p.text, "");
  EXPECT_EQ(p.first_changed, 0u);
}

// Context lines have no colour codes after the gutter, because an empty text_style emits none, not
// even a reset.
TEST(DiffPreviewTest, ChangedLineWithContextAndNumbers) {
  const Preview p = Render("a\nb\nc\nd\ne\n", "a\nb\nC\nd\ne\n");
  EXPECT_EQ(p.first_changed, 3u);
  EXPECT_EQ(p.text, Gutter("1") + "a\n" + Gutter("2") + "b\n" + Gutter("3") +
                        kRed + "c\n" + kReset + Gutter(" ") + kGreen + "C\n" +
                        kReset + Gutter("4") + "d\n" + Gutter("5") + "e\n");
}

TEST(DiffPreviewTest, OnlyAddedLinesReturnZero) {
  const Preview p = Render("a\n", "a\nb\n");
  EXPECT_EQ(p.first_changed, 0u);
  EXPECT_EQ(p.text,
            Gutter("1") + "a\n" + Gutter(" ") + kGreen + "b\n" + kReset);
}

TEST(DiffPreviewTest, CutsDiffsOfSeventyLinesOrMore) {
  // Replacing n lines gives n removed lines followed by n added ones, all in a single hunk, so 34
  // replaced and 1 extra make 69 and 35 replaced make 70.
  struct {
    int removed;  // lines replaced one by one: 2 diff lines each
    int extra;    // added lines at the end
    bool cut;
    int hidden;
  } cases[] = {
      {34, 1, false, 0},  // 69 lines: all shown
      {35, 0, true, 20},  // 70 lines: 50 shown
      {50, 0, true, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.removed * 2 + c.extra);
    const Preview p =
        Render(Lines(1, c.removed),
               Lines(1, c.removed, "new") + Lines(1, c.extra, "more"));
    // Counting line feeds counts diff lines here, since a single hunk brings no blank separator.
    const size_t shown =
        static_cast<size_t>(std::count(p.text.begin(), p.text.end(), '\n'));
    if (c.cut) {
      // 50 diff lines and the marker.
      EXPECT_EQ(shown, 51u);
      // The five blanks are the two of the indent, the width of 2 (1 + 35 = 36 and 1 + 50 = 51
      // both have two digits) and the one before the bar.
      EXPECT_THAT(p.text,
                  EndsWith(kGray + "     | ..." + std::to_string(c.hidden) +
                           " additional lines hidden...\n" + kReset));
    } else {
      EXPECT_EQ(shown, static_cast<size_t>(c.removed * 2 + c.extra));
      EXPECT_THAT(p.text, Not(HasSubstr("hidden")));
    }
    EXPECT_EQ(p.first_changed, 1u);
  }
}

TEST(DiffPreviewTest, LongLinesAreCut) {
  const std::string long_line = std::string(240, 'x') + "\n";  // 241 bytes
  const std::string kept = std::string(239, 'y') + "\n";       // 240 bytes
  // The two lines sit on either side of the limit: 241 bytes are cut, 240 are kept whole. Both
  // proposed lines differ from the current ones, so both current lines show up as removed.
  const Preview p = Render(long_line + kept, "\n" + kept.substr(1));
  EXPECT_THAT(p.text, HasSubstr(kRed + std::string(180, 'x') +
                                "... [61 characters hidden]" + kReset + "\n"));
  EXPECT_THAT(p.text, HasSubstr(kRed + kept + kReset));
}

TEST(DiffPreviewTest, HunksAreSeparatedAndNumberedByTheirOwnWidth) {
  std::string current = Lines(1, 100);
  std::string proposed = current;
  proposed.replace(proposed.find("line 2\n"), 7, "two\n");
  proposed.replace(proposed.find("line 98\n"), 8, "ninety-eight\n");
  const Preview p = Render(current, proposed);
  EXPECT_EQ(p.first_changed, 2u);
  // First hunk: lines 1-4 (width 1); second: 96-100 (width 3).
  EXPECT_THAT(p.text, HasSubstr(Gutter("4") + "line 4\n\n" + Gutter(" 96") +
                                "line 96\n"));
  EXPECT_THAT(p.text, HasSubstr(Gutter("   ") + kGreen + "ninety-eight\n"));
}

// The line feed comes after the reset code here, because it is added for libgit2's end-of-file
// notice and isn't part of the coloured text.
TEST(DiffPreviewTest, MissingFinalLineFeedStillEndsTheLine) {
  const Preview p = Render("a\nb", "a\nc");
  EXPECT_EQ(p.text, Gutter("1") + "a\n" + Gutter("2") + kRed + "b" + kReset +
                        "\n" + Gutter(" ") + kGreen + "c" + kReset + "\n");
}

}  // namespace
}  // namespace torvy::cli::lint
