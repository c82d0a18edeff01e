/*
 * Checks both range forms, the reading of loose versions and the calls that combine them. Most
 * tests walk a table of rows, with SCOPED_TRACE naming the row in a failure. Error tests make the
 * call inside a try block, where ADD_FAILURE() marks a call that returned without throwing, and
 * then compare the exact message. The TryInRange() tests read the log as well as the result.
 */
#include "torvy/base/version/range.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "torvy/base/version/log_capture_test_util.h"

namespace torvy::base {
namespace {

using ::testing::HasSubstr;

// Each ordering operator is tried at its bound, where ">" and ">=" part, and one patch away from
// it. The version is read strictly here; nothing is coerced.
TEST(SemverRangeTest, EveryOperatorSpacesAndAlternatives) {
  struct {
    std::string range;
    std::string version;
    bool expect;
  } specs[] = {
      {"1.2.3", "1.2.3", true},
      {"1.2.3", "1.2.4", false},
      {"=1.2.3", "1.2.3", true},
      {"=1.2.3", "1.2.3-rc", false},
      {">1.2.3", "1.2.4", true},
      {">1.2.3", "1.2.3", false},
      {">=1.2.3", "1.2.3", true},
      {">=1.2.3", "1.2.2", false},
      {"<1.2.3", "1.2.2", true},
      {"<1.2.3", "1.2.3", false},
      {"<=1.2.3", "1.2.3", true},
      {"<=1.2.3", "1.2.4", false},
      // A pre-release lies just below its release.
      {"<1.2.3", "1.2.3-rc.1", true},
      {">=1.2.3-beta", "1.2.3-alpha.9", false},
      {">=1.2.3-beta", "1.2.3-beta", true},
      {">1.2.3-rc", "1.2.3-rc.0", true},
      {">=0.0.0", "1.2.3-rc", true},
      // Space-joined comparators must all hold.
      {">=1.2.0 <2.0.0", "1.9.9", true},
      {">=1.2.0 <2.0.0", "2.0.0", false},
      {">=1.2.0 <2.0.0", "1.1.9", false},
      {"  >=1.2.0 \t <2.0.0  ", "1.5.0", true},
      {">= 1.2.0", "1.2.0", true},
      // Either side of "||" may hold.
      {"<1.0.0 || >=2.0.0", "0.9.0", true},
      {"<1.0.0 || >=2.0.0", "2.1.0", true},
      {"<1.0.0 || >=2.0.0", "1.5.0", false},
      {"1.0.0||2.0.0", "2.0.0", true},
      {">=1.0.0 <1.1.0 || >=2.0.0 <2.1.0", "2.0.5", true},
      {">=1.0.0 <1.1.0 || >=2.0.0 <2.1.0", "1.1.0", false},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.range + " with " + spec.version);
    EXPECT_EQ(Satisfies(Version::Parse(spec.version), spec.range), spec.expect);
  }
}

// The operator rows fail in the table lookup, the token rows at a version, a single bar or an
// empty alternative. ">=18" is refused because the bound must be strict, "*" because it is read as
// version text, and "1.0.0 || || 2.0.0" because the second "||" closes an alternative with nothing
// in it.
TEST(SemverRangeTest, RejectsWithTheLibraryMessages) {
  struct {
    std::string range;
    std::string message;
  } specs[] = {
      {"^1.2.3", "semver::range unexpected operator."},
      {"~1.2.3", "semver::range unexpected operator."},
      {"=>1.2.3", "semver::range unexpected operator."},
      {"==1.2.3", "semver::range unexpected operator."},
      {"!=1.2.3", "semver::range unexpected operator."},
      {">=1.0.0 ^2.0.0", "semver::range unexpected operator."},
      {"", "semver::range unexpected token."},
      {"   ", "semver::range unexpected token."},
      {">=", "semver::range unexpected token."},
      {">=1.0.0 <", "semver::range unexpected token."},
      {">=18", "semver::range unexpected token."},
      {"v1.2.3", "semver::range unexpected token."},
      {"1.2.x", "semver::range unexpected token."},
      {"*", "semver::range unexpected token."},
      {"1.0.0 |", "semver::range unexpected token."},
      {"1.0.0 | 2.0.0", "semver::range unexpected token."},
      {"1.0.0 ||", "semver::range unexpected token."},
      {"|| 1.0.0", "semver::range unexpected token."},
      {"1.0.0 || || 2.0.0", "semver::range unexpected token."},
      {"1.0.0<2.0.0", "semver::range unexpected token."},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.range);
    try {
      SemverRange::Parse(spec.range);
      ADD_FAILURE() << "parsed";
    } catch (const std::invalid_argument& e) {
      // The expected message is a std::string, so this compares text; two C strings would be
      // compared by address, which is why literals go through EXPECT_STREQ.
      EXPECT_EQ(e.what(), spec.message);
    }
  }
}

TEST(LookupRangeOperatorTest, AcceptsOnlyTheComparisons) {
  EXPECT_EQ(LookupRangeOperator(""), RangeOperator::kEqual);
  EXPECT_EQ(LookupRangeOperator("="), RangeOperator::kEqual);
  EXPECT_EQ(LookupRangeOperator(">"), RangeOperator::kGreater);
  EXPECT_EQ(LookupRangeOperator(">="), RangeOperator::kGreaterOrEqual);
  EXPECT_EQ(LookupRangeOperator("<"), RangeOperator::kLess);
  EXPECT_EQ(LookupRangeOperator("<="), RangeOperator::kLessOrEqual);
  // Being built from accepted characters is not enough: "=>" and "<>" are looked up whole.
  for (const char* text : {"^", "~", "=>", "==", "<>", "!"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(LookupRangeOperator(text));
  }
}

// The full form refuses ">=18" and "v1.2.3", yet such texts pass here, since a letter or digit
// after the operator is enough.
TEST(ParseVersionRangeTest, SplitsOperatorAndVersion) {
  struct {
    std::string range;
    VersionRange expect;
  } specs[] = {
      {">=1.2.3", {RangeOperator::kGreaterOrEqual, "1.2.3"}},
      {"1.2.3", {RangeOperator::kEqual, "1.2.3"}},
      {"=1.2.3", {RangeOperator::kEqual, "1.2.3"}},
      {">1.2.3", {RangeOperator::kGreater, "1.2.3"}},
      {"<1.2.3", {RangeOperator::kLess, "1.2.3"}},
      {"<=1.2.3", {RangeOperator::kLessOrEqual, "1.2.3"}},
      // The version text is kept as written, not validated.
      {">=18", {RangeOperator::kGreaterOrEqual, "18"}},
      {"v1.2.3-nightly x", {RangeOperator::kEqual, "v1.2.3-nightly x"}},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.range);
    EXPECT_EQ(ParseVersionRange(spec.range), spec.expect);
  }
}

// Two failures, two messages: a refused operator is named alone, a text of the wrong shape is
// quoted whole. ">= 1.2.3" has the wrong shape here because of the blank, though
// SemverRange::Parse() reads it.
TEST(ParseVersionRangeTest, RejectsBadFormsAndOperators) {
  struct {
    std::string range;
    std::string message;
  } specs[] = {
      {"^1.2.3", "^ is not a supporter range operator"},
      {"~1.2", "~ is not a supporter range operator"},
      {"=>1.2.3", "=> is not a supporter range operator"},
      {"==1.2.3", "== is not a supporter range operator"},
      {">= 1.2.3", ">= 1.2.3 is not valid semver range"},
      {"", " is not valid semver range"},
      {">=", ">= is not valid semver range"},
      {"-1.2.3", "-1.2.3 is not valid semver range"},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.range);
    try {
      ParseVersionRange(spec.range);
      ADD_FAILURE() << "parsed";
    } catch (const RangeVersionException& e) {
      EXPECT_EQ(e.what(), spec.message);
    }
  }
}

TEST(ValidateRangeTest, AcceptsRangesThatExclude100) {
  // Validation asks only whether the range reads, not what it holds.
  EXPECT_NO_THROW(ValidateRange("9.0.0"));
  EXPECT_NO_THROW(ValidateRange(">=1.2.0 <2.0.0 || 3.0.0"));
  try {
    ValidateRange("^1.0.0");
    ADD_FAILURE() << "validated";
  } catch (const RangeVersionException& e) {
    // The message quotes the range and not the parser's "unexpected operator".
    EXPECT_STREQ(e.what(), "Range: ^1.0.0 is not valid");
  }
}

// "3-rc.2" yields one number and the rest "-rc.2"; two zeros follow, giving 3.0.0-rc.2. In
// "1.2.3." nothing follows the last dot, so the dot is dropped.
TEST(CoerceVersionTest, CompletesLooseVersions) {
  struct {
    std::string text;
    std::string expect;
  } specs[] = {
      {"1.2.3", "1.2.3"},         {"1.2", "1.2.0"},         {"3", "3.0.0"},
      {"1.2-beta", "1.2.0-beta"}, {"3-rc.2", "3.0.0-rc.2"}, {"1.2.", "1.2.0"},
      {"1.2.3.", "1.2.3"},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.text);
    EXPECT_EQ(CoerceVersion(spec.text).ToString(), spec.expect);
  }
}

// The first two rows stop at once, having no leading number. The others get as far as a candidate
// that is not a strict version, so their message shows both the input and what was tried.
TEST(CoerceVersionTest, RejectsWhatItCannotComplete) {
  struct {
    std::string text;
    std::string message;
  } specs[] = {
      {"v1.2.3", "Input 'v1.2.3' is not an understood version"},
      {"", "Input '' is not an understood version"},
      {"1.2-nightly",
       "Could not assembled a proper semver from the input '1.2-nightly'. "
       "Tried '1.2.0-nightly'"},
      {"1.2.3rc1",
       "Could not assembled a proper semver from the input '1.2.3rc1'. "
       "Tried '1.2.3rc1'"},
      // A fourth part must not be glued onto the third (1.2.34).
      {"1.2.3.4",
       "Could not assembled a proper semver from the input '1.2.3.4'. "
       "Tried '1.2.3.4'"},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.text);
    try {
      CoerceVersion(spec.text);
      ADD_FAILURE() << "coerced";
    } catch (const RangeVersionException& e) {
      EXPECT_EQ(e.what(), spec.message);
    }
  }
}

TEST(InRangeTest, CoercesTheVersionAndChecksTheRange) {
  EXPECT_TRUE(InRange("1.2", "1.2.0"));
  EXPECT_TRUE(InRange("3", ">=3.0.0 <3.0.1"));
  // Read as 1.2.0-beta, which lies below 1.2.0.
  EXPECT_TRUE(InRange("1.2-beta", "<1.2.0"));
  EXPECT_FALSE(InRange("1.2.3", ">1.2.3"));
  // Glued together as 1.2.34, this version would satisfy the range and return true instead of
  // throwing.
  EXPECT_THROW(InRange("1.2.3.4", ">=1.2.30"), RangeVersionException);
}

TEST(InRangeTest, ReportsTheRangeBeforeTheVersion) {
  try {
    // Both texts are bad, so the message shows which was read first.
    InRange("v1", "^1.0.0");
    ADD_FAILURE() << "checked";
  } catch (const RangeVersionException& e) {
    EXPECT_STREQ(e.what(), "Range: ^1.0.0 is not valid");
  }
}

TEST(TryInRangeTest, FailureIsEmptyAndOneWarning) {
  LogCapture log;
  EXPECT_EQ(TryInRange("1.5.0", ">=1.0.0"), true);
  // An empty optional is not equal to false, so this tells "does not satisfy" from "unknown".
  EXPECT_EQ(TryInRange("0.5.0", ">=1.0.0"), false);
  // A version outside the range is an answer, not a failure, and logs nothing.
  EXPECT_EQ(log.text(), "");

  EXPECT_EQ(TryInRange("1.0.0", "^1.0.0"), std::nullopt);
  // Level, function name and message: the warning is logged under TryInRange, not under the
  // function that threw.
  EXPECT_EQ(log.text(), "warning TryInRange Range: ^1.0.0 is not valid\n");
}

TEST(TryInRangeTest, UnreadableVersionIsEmptyAndNamed) {
  LogCapture log;
  EXPECT_EQ(TryInRange("v1.0.0", ">=1.0.0"), std::nullopt);
  // A partial match is enough to show that the unreadable version is named.
  EXPECT_THAT(log.text(), HasSubstr("Input 'v1.0.0' is not an understood"));
}

}  // namespace
}  // namespace torvy::base
