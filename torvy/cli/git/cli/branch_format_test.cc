/*
 * Checks pattern expansion and token parsing by their results, the text they throw and the exact
 * lines they print. Output goes to a temporary file with color 0, so it can be compared as plain
 * text.
 */
#include "torvy/cli/git/cli/branch_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"

namespace torvy::cli::git {
namespace {

// The same text is expected for every kind of bad format; only the printed line tells the kinds
// apart.
constexpr const char* kFix =
    "Fix branch_name_format in the repo: git: block of .torvy/torvy.yaml: it "
    "must hold ${BRANCH_NAME} and may hold ${EMAIL_USERNAME} and "
    "${RIRURA_FIRST_NAME}";
constexpr const char* kMismatch =
    "✖ Branch format string is not properly formatted. Mismatched '${' '}' "
    "tokens\n";
constexpr const char* kMissing =
    "✖ Branch format string is not properly formatted. Must include at least "
    "the token ${BRANCH_NAME}\n";

// Each row runs one expansion. An empty result selects the branch that expects an exception, so a
// row cannot describe an expansion that succeeds with an empty string.
TEST(ExpandBranchFormatTest, ExpandsOrFailsWithItsMessage) {
  struct Case {
    std::string format;
    std::string name;
    bool satisfied;
    std::string result;  // empty: the expansion fails
    std::string error;   // the thrown text
    std::string printed;
  } cases[] = {
      // An empty format keeps the name exactly, capitals included.
      {"", "My-Feature", false, "My-Feature", "", ""},
      {"${BRANCH_NAME}", "My-Feature", false, "my-feature", "", ""},
      {"Team/${BRANCH_NAME}", "Login", false, "team/login", "", ""},
      {"${EMAIL_USERNAME}/${BRANCH_NAME}", "x", false, "undefined/x", "", ""},
      {"${RIRURA_FIRST_NAME}-${BRANCH_NAME}", "X", false, "undefined-x", "",
       ""},
      // Text that only looks like a token is copied.
      {"a}b$c/${BRANCH_NAME}", "N", false, "a}b$c/n", "", ""},
      {"${BRANCH_NAME}$", "n", false, "n$", "", ""},
      // Without the name token only a satisfied caller gets a result.
      {"Fix/${EMAIL_USERNAME}", "n", true, "fix/undefined", "", ""},
      {"Fix/${EMAIL_USERNAME}", "n", false, "", kFix, kMissing},
      {"fix/", "n", false, "", kFix, kMissing},
      {"fix/${", "n", false, "", kFix, kMismatch},
      {"fix/${BRANCH_NAME", "n", false, "", kFix, kMismatch},
      {"${branch_name}", "n", false, "", kFix,
       "✖ Token type 'branch_name' not supported\n"},
      {"${USER}/${BRANCH_NAME}", "n", false, "", kFix,
       "✖ Token type 'USER' not supported\n"},
  };
  for (const Case& c : cases) {
    // Names the row's format when a check fails. Two rows share "Fix/${EMAIL_USERNAME}" and differ
    // in the satisfied flag, so there the trace alone does not identify the row.
    SCOPED_TRACE(c.format);
    // A new file for each row keeps one row's messages out of the next row's comparison.
    base::File out = base::File::TempFile();
    if (c.result.empty()) {
      try {
        ExpandBranchFormat(out.stream(), 0, c.format, c.name, c.satisfied);
        ADD_FAILURE() << "expanded without an error";
      } catch (const base::SituationException& e) {
        // The expected text is a std::string, so this compares contents and not pointers.
        EXPECT_EQ(e.what(), c.error);
      }
    } else {
      EXPECT_EQ(
          ExpandBranchFormat(out.stream(), 0, c.format, c.name, c.satisfied),
          c.result);
    }
    // Printed text may still sit in the stream's buffer and has to reach the file before it is
    // read back.
    std::fflush(out.stream());
    // Runs for successful rows as well, where the empty expectation proves that nothing was
    // printed.
    EXPECT_EQ(out.ReadAll(), c.printed);
  }
}

TEST(ParseBranchFormatTokenTest, NamesAreExact) {
  base::File out = base::File::TempFile();
  EXPECT_EQ(ParseBranchFormatToken(out.stream(), 0, "BRANCH_NAME"),
            BranchFormatToken::kBranchName);
  EXPECT_EQ(ParseBranchFormatToken(out.stream(), 0, "EMAIL_USERNAME"),
            BranchFormatToken::kEmailUsername);
  EXPECT_EQ(ParseBranchFormatToken(out.stream(), 0, "RIRURA_FIRST_NAME"),
            BranchFormatToken::kRiruraFirstName);
  // The leading space is not trimmed, so the name is unknown, and the printed line below shows it
  // with the space kept.
  EXPECT_THROW(ParseBranchFormatToken(out.stream(), 0, " BRANCH_NAME"),
               base::SituationException);
  std::fflush(out.stream());
  EXPECT_EQ(out.ReadAll(), "✖ Token type ' BRANCH_NAME' not supported\n");
}

}  // namespace
}  // namespace torvy::cli::git
