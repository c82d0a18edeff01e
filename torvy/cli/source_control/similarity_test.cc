#include "torvy/cli/source_control/similarity.h"

#include <gtest/gtest.h>

#include <string>

namespace torvy::cli::source_control {
namespace {

// The scores `git diff -M1% --name-status` printed for the same pairs.
TEST(SimilarityTest, ScoresAsGitDoes) {
  const struct {
    const char* name;
    std::string before;
    std::string after;
    int git_score;
  } cases[] = {
      {"crlf counted without its CRs", "one\r\ntwo\r\nthree\r\n",
       "one\ntwo\nthree\nfour\n", 73},
      {"half the lines", "a\nb\nc\nd\n", "a\nb\nx\ny\n", 50},
      {"a line longer than a span", std::string(200, 'x') + "\ntail\n",
       std::string(200, 'x') + "\nother\n", 97},
      {"order does not matter", "1\n2\n3\n4\n5\n6\n", "6\n5\n4\n3\n2\n1\n",
       100},
      {"repeated lines count once per copy", "same\nsame\nsame\nuniq\n",
       "same\nuniq\nnew1\nnew2\n", 50},
      {"no newline at the end", "alpha\nbeta\ngamma", "alpha\nbeta\ndelta", 68},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SpanSignature a = MakeSpanSignature(c.before);
    const SpanSignature b = MakeSpanSignature(c.after);
    EXPECT_EQ(SimilarityScore(a, b, 1), c.git_score);
    EXPECT_EQ(SimilarityScore(b, a, 1), c.git_score);
  }
}

TEST(SimilarityTest, SizesAloneRuleOutAPair) {
  // The small file is all inside the large one, yet a quarter of its size
  // can never reach half.
  const SpanSignature small = MakeSpanSignature("shared\n");
  const SpanSignature large = MakeSpanSignature("shared\nmore\nmore\nmore\n");
  EXPECT_EQ(SimilarityScore(small, large, 50), 0);
  EXPECT_EQ(SimilarityScore(small, large, 20), 7 * 100 / 22);
  EXPECT_EQ(SimilarityScore(MakeSpanSignature(""), MakeSpanSignature(""), 50),
            0);
}

}  // namespace
}  // namespace torvy::cli::source_control
