/*
 * Checks which commit messages yield a title and body, and how a given announcement comes out as
 * terminal rows. Parsing runs from one table of messages; the rendering tests build an
 * announcement, mostly with Sample(), render it and usually compare the rows that PlainRows()
 * leaves once the styling is gone. No repository or terminal is needed, because width and row
 * limit are plain arguments.
 */
#include "torvy/cli/git/cli/announce.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

namespace torvy::cli::git {
namespace {

TEST(ParseAnnouncementTest, MarkersTitlesAndBodies) {
  struct Case {
    const char* label;
    std::string message;
    std::optional<AnnouncementText> expected;
  } cases[] = {
      {"short marker with title and body",
       "/torvy announce New build\nRun make once.\nThen test.\n",
       AnnouncementText{"New build", "Run make once.\nThen test."}},
      {"long marker with title", "/torvy announcement  Spaced title  \n",
       AnnouncementText{"Spaced title", ""}},
      {"long marker alone, then text", "/torvy announcement\n\n  Body only \n",
       AnnouncementText{"", "Body only"}},
      {"long marker then blank lines only", "/torvy announcement\n\n \t\n",
       std::nullopt},
      {"marker, a space and nothing else", "/torvy announce ", std::nullopt},
      {"marker at end of message without delimiter", "/torvy announce",
       std::nullopt},
      {"marker followed by other letters", "/torvy announcer Title\n",
       std::nullopt},
      {"marker not at the start of its line", "see /torvy announce Title\n",
       std::nullopt},
      {"marker on the third line",
       "Fix the build\n\n/torvy announce Heads up\nCaches moved.",
       AnnouncementText{"Heads up", "Caches moved."}},
      {"first marker counts", "/torvy announce First\n/torvy announce Second\n",
       AnnouncementText{"First", "/torvy announce Second"}},
      {"no marker", "Fix the build\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<AnnouncementText> got = ParseAnnouncement(c.message);
    // Ends the test on a mismatch, because the lines below read both values.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->title, c.expected->title);
    EXPECT_EQ(got->body, c.expected->body);
  }
}

// The printed rows without their SGR sequences.
std::vector<std::string> PlainRows(const std::string& printed) {
  std::string plain = printed;
  // Strips SGR sequences only; another kind of escape sequence would stay in the rows and fail the
  // comparison.
  RE2::GlobalReplace(&plain, "\x1b\\[[0-9;]*m", "");
  std::vector<std::string> rows;
  size_t begin = 0;
  while (true) {
    const size_t end = plain.find('\n', begin);
    rows.push_back(
        plain.substr(begin, end == std::string::npos ? end : end - begin));
    if (end == std::string::npos) return rows;
    begin = end + 1;
  }
}

// Date and id are fixed, so the meta text is the 22 bytes "(12/17/26 - abcdef123)".
Announcement Sample(std::string title, std::string body) {
  return Announcement{"Ann - ann@example.com", std::move(title),
                      std::move(body), "abcdef123", "12/17/26"};
}

// 9 + 22 + 1 = 32 bytes fit in 80 columns. Unstyled blanks at the end of a row are not printed,
// while the label keeps its two styled ones.
TEST(RenderAnnouncementTest, TitleAndMetaShareARowWhenTheyFit) {
  EXPECT_EQ(PlainRows(RenderAnnouncement(Sample("New build", ""), 80, 5)),
            (std::vector<std::string>{"", "  ANNOUNCEMENT  ", "",
                                      "New build (12/17/26 - abcdef123)",
                                      "Ann - ann@example.com"}));
}

TEST(RenderAnnouncementTest, MetaMovesToItsOwnRowWhenTheTitleIsLong) {
  // 20 + 1 + 22 bytes do not fit in 40 columns.
  const std::string title(20, 't');
  const std::string printed =
      RenderAnnouncement(Sample(title + "x", ""), 40, {});
  EXPECT_EQ(PlainRows(printed),
            (std::vector<std::string>{"", "  ANNOUNCEMENT  ", "", title + "x",
                                      "(12/17/26 - abcdef123)",
                                      "Ann - ann@example.com"}));
}

// At width 20 a body row has up to 19 bytes plus the leading blank: "one two three four" ends at
// the space at index 18. The bare 30-byte word has no space to break at, and in the last line the
// only space within reach is at index 0, so both stay whole and the screen cuts them.
TEST(RenderAnnouncementTest, BodyWrapsAtTheLastSpaceAndKeepsLongWordsWhole) {
  const std::string word(30, 'w');
  const std::string body =
      "one two three four five six\n\n" + word + "\n " + word + " tail";
  const std::vector<std::string> rows =
      PlainRows(RenderAnnouncement(Sample("T", body), 20, {}));
  // Wider rows are cut by the screen, which is 20 columns wide.
  EXPECT_EQ(rows,
            (std::vector<std::string>{
                "", "  ANNOUNCEMENT  ", "", "T", "(12/17/26 - abcdef12",
                "Ann - ann@example.co", "", " one two three four", " five six",
                "", " " + word.substr(0, 19), "  " + word.substr(0, 18)}));
}

// Title, meta text and author end at the fifth row, so the blank row and the body fall below the
// cut.
TEST(RenderAnnouncementTest, PipedOutputKeepsFiveRows) {
  const std::vector<std::string> rows =
      PlainRows(RenderAnnouncement(Sample("Title", "a body\nmore"), 80, 5));
  EXPECT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[3], "Title (12/17/26 - abcdef123)");
}

TEST(RenderAnnouncementTest, ScreenIsAsWideAsALongerTitle) {
  const std::string title(90, 'T');
  const std::vector<std::string> rows =
      PlainRows(RenderAnnouncement(Sample(title, ""), 80, 5));
  EXPECT_EQ(rows[3], title);
}

// Six rows of head and a blank one come first, so 5 of the 12 rows are left for the body, which
// starts at rows[7].
TEST(RenderAnnouncementTest, HugeTextIsCutToAScreenOfBoundedSize) {
  std::string body(5'000'000, 'b');
  body += "\nword";
  for (int i = 0; i < 100'000; ++i) body += " word";
  const std::vector<std::string> rows = PlainRows(
      RenderAnnouncement(Sample(std::string(5'000'000, 'T'), body), 80, 12));
  ASSERT_EQ(rows.size(), 12u);
  // The title asks for a screen as wide as itself, up to 4096 columns.
  EXPECT_EQ(rows[3], std::string(4096, 'T'));
  EXPECT_EQ(rows[7], " " + std::string(4095, 'b'));
  // 16 words and 15 spaces are 79 bytes, the limit at width 80, and the blank on the left makes
  // 80. The body keeps to that width although the screen has 4096 columns.
  std::string sixteen_words = " word";
  for (int i = 1; i < 16; ++i) sixteen_words += " word";
  // Only the rows the screen shows are laid out; each is a full row of words.
  for (size_t row = 8; row < rows.size(); ++row)
    EXPECT_EQ(rows[row], sixteen_words);
}

TEST(RenderAnnouncementTest, HeaderIsBoldDarkOnWhite) {
  const std::string printed = RenderAnnouncement(Sample("T", ""), 80, 5);
  // One sequence carries all three styles and the reset comes after the trailing blanks, so these
  // are coloured as well.
  EXPECT_NE(printed.find("\x1b[1;90;107m  ANNOUNCEMENT  \x1b[0m"),
            std::string::npos)
      << printed;
}

TEST(RenderAnnouncementTest, EscapeSequencesOfTheMessageAreDefused) {
  // The literals are split because a hex escape takes in the hex digits that follow it: "\x9b5"
  // would be read as one number.
  Announcement evil = Sample("Hi\x1b[2J\x1b]0;owned\x07",
                             "line\x1b[1A\x9b"
                             "5m\rend");
  evil.author = "Mal\x1b[31m\xc2\x9b";
  const std::string printed = RenderAnnouncement(evil, 80, {});
  std::string without_our_styles = printed;
  RE2::GlobalReplace(&without_our_styles, "\x1b\\[[0-9;]*m", "");
  EXPECT_EQ(without_our_styles.find('\x1b'), std::string::npos) << printed;
  EXPECT_EQ(without_our_styles.find('\x07'), std::string::npos);
  EXPECT_EQ(without_our_styles.find('\r'), std::string::npos);
  const std::vector<std::string> rows = PlainRows(printed);
  EXPECT_EQ(rows[3].substr(0, 5), "Hi\xef\xbf\xbd");
  // PlainRows() would remove a colour sequence that got through unchanged, and the missing "[31m"
  // would show it here.
  EXPECT_EQ(rows[4], "Mal\xef\xbf\xbd[31m\xef\xbf\xbd");
  EXPECT_EQ(rows.back(),
            " line\xef\xbf\xbd[1A\xef\xbf\xbd"
            "5m\xef\xbf\xbd"
            "end");
}

}  // namespace
}  // namespace torvy::cli::git
