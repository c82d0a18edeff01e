/*
 * Checks strict parsing, printing, ordering and the constructor's contract. The table tests run
 * many texts through one body and use SCOPED_TRACE to name the failing text. Expected values are
 * built with the constructor, so parsing is compared against something that does not depend on the
 * parser.
 */
#include "torvy/base/version/version.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"

namespace torvy::base {
namespace {

TEST(VersionTest, ParsesStrictTexts) {
  struct {
    std::string text;
    Version expect;
  } specs[] = {
      {"0.0.0", Version()},
      {"1.22.2", Version(1, 22, 2)},
      {"10.200.3000", Version(10, 200, 3000)},
      {"1.2.3-alpha", Version(1, 2, 3, Prerelease::kAlpha)},
      {"1.2.3-beta.2", Version(1, 2, 3, Prerelease::kBeta, 2)},
      {"0.0.0-rc", Version(0, 0, 0, Prerelease::kRc)},
      {"0.0.0-rc.0", Version(0, 0, 0, Prerelease::kRc, 0)},
      // Beyond 8 bits: calendar-style versions must not wrap.
      {"2024.256.65536", Version(2024, 256, 65536)},
      {"18446744073709551615.0.0", Version(18446744073709551615ull, 0, 0)},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.text);
    Version parsed = Version::Parse(spec.text);
    EXPECT_EQ(parsed, spec.expect);
    // Printing must give back the exact input, which holds because the grammar allows just one
    // spelling for each version.
    EXPECT_EQ(parsed.ToString(), spec.text);
  }
}

TEST(VersionTest, RejectsLooseTextsWithTheLibraryMessage) {
  for (std::string text : {
           "",
           "1",
           "1.2",
           "v1.2.3",
           "1.2.3.4",
           "01.2.3",
           "1.02.3",
           "1.2.03",
           " 1.2.3",
           "1.2.3 ",
           "1.2.3-",
           "1.2.3-gamma",
           "1.2.3-RC",
           "1.2.3-rc1",
           "1.2.3-rc.",
           "1.2.3-rc.01",
           "1.2.3-rc.1.2",
           "1.2.3-beta-1",
           "1.2.3+build.7",
           "1.2.3-rc.1+build",
           "1..3",
           "1.2.-3",
           "18446744073709551616.0.0",  // one past 64 bits
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Version::TryParse(text));
    // A plain try block rather than EXPECT_THROW, because the message is checked as well as the
    // type. ADD_FAILURE reports a text that was parsed after all.
    try {
      Version::Parse(text);
      ADD_FAILURE() << "parsed";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "semver::version::from_string invalid version.");
    }
  }
}

TEST(VersionTest, OrdersByNumbersThenPrereleaseTagThenNumber) {
  // Ascending; each entry ranks strictly above the one before it.
  std::vector<std::string> ascending = {
      "0.0.0",       "0.0.1",         "0.1.0",         "0.9.9",
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.2", "1.0.0-alpha.10",
      "1.0.0-beta",  "1.0.0-beta.0",  "1.0.0-beta.3",  "1.0.0-rc",
      "1.0.0-rc.1",  "1.0.0",         "1.0.1-alpha",   "1.0.1",
      "1.2.0",       "1.10.0",        "2.0.0-rc.1",    "2.0.0",
      "10.0.0",
  };
  // The list holds pairs that plain string comparison would put the other way round, such as
  // alpha.2 before alpha.10 and 1.2.0 before 1.10.0.
  std::vector<Version> versions;
  for (const std::string& text : ascending) {
    versions.push_back(Version::Parse(text));
  }
  // Writing the bound as i + 1 < size avoids the unsigned wrap that size() - 1 would have on an
  // empty list. Neighbours are enough to compare, since the order is transitive.
  for (std::size_t i = 0; i + 1 < versions.size(); ++i) {
    SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
    EXPECT_LT(versions[i], versions[i + 1]);
    EXPECT_GT(versions[i + 1], versions[i]);
    EXPECT_NE(versions[i], versions[i + 1]);
  }

  // Sorting a shuffled copy restores the order.
  std::vector<Version> shuffled = versions;
  // The fixed seed gives the same shuffle on each run with a given standard library, so a failure
  // can be repeated.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, versions);
}

TEST(VersionTest, EqualTextsCompareEqual) {
  EXPECT_EQ(Version::Parse("1.2.3-rc.4"), Version::Parse("1.2.3-rc.4"));
  EXPECT_LE(Version::Parse("1.2.3"), Version::Parse("1.2.3"));
  EXPECT_GE(Version::Parse("1.2.3"), Version::Parse("1.2.3"));
}

TEST(VersionTest, FormatsAsItsText) {
  Version version(1, 23, 0, Prerelease::kBeta, 2);
  EXPECT_EQ(fmt::format("v{}", version), "v1.23.0-beta.2");
  // The width applies to the whole version text: five characters padded to eight give three
  // leading spaces.
  EXPECT_EQ(fmt::format("[{:>8}]", Version(1, 2, 3)), "[   1.2.3]");
}

TEST(VersionTest, NumberWithoutPrereleaseTagIsAContractFailure) {
  // The number 4 comes with kNone, the one combination the constructor's PRECONDITION refuses.
  EXPECT_THROW(Version(1, 2, 3, Prerelease::kNone, 4), GslException);
}

}  // namespace
}  // namespace torvy::base
