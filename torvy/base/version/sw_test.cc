/*
 * Checks how versions are extracted from tool output, what is logged on success and which error
 * each failure gives, then the major version token. The extraction tests pass the output and
 * expression straight to ParseVersion(); the token tests put the replacers into a
 * TemplateResolver, as a template's user would.
 */
#include "torvy/base/version/sw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "torvy/base/version/log_capture_test_util.h"

namespace torvy::base {
namespace {

using ::testing::HasSubstr;

// Two versions in one text: the search stops at the first, unless literal text such as "lib "
// leads it to the second.
constexpr const char* kOutput =
    "tool version 1.4.2-rc.1+build.7 (built with lib 2.0.0)\n";

// The rows with a hand-written group show that the group decides the result: "(v[0-9.]+)" keeps
// the "v", and the go row drops both "go" and the patch number.
TEST(ParseVersionTest, ExtractsTheFirstVersion) {
  struct {
    std::string output;
    std::string expression;
    std::string expect;
  } specs[] = {
      {kOutput, "${semver}", "1.4.2-rc.1"},
      {kOutput, "${short_semver}", "1.4.2"},
      {kOutput, "lib ${semver}", "2.0.0"},
      {"PHP 8.2.7 (cli) (built: Jun  9 2023)", "PHP ${short_semver}", "8.2.7"},
      {"git version 2.39.2.windows.1", "${semver}", "2.39.2"},
      {"v18.12.1", "${semver}", "18.12.1"},
      {"v18.12.1", "(v[0-9.]+)", "v18.12.1"},
      {"go version go1.21.3 linux/amd64", "go([0-9]+\\.[0-9]+)", "1.21"},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.expression + " in " + spec.output);
    EXPECT_EQ(ParseVersion(spec.output, spec.expression), spec.expect);
  }
}

TEST(ParseVersionTest, LogsWhatItFoundAtDebugLevel) {
  LogCapture log;
  ParseVersion("ruff 0.1.6", "${semver}");
  // Compared in full, so the level, the function name and the single line are all fixed.
  EXPECT_EQ(log.text(),
            "debug ParseVersion Parsed version '0.1.6' from output "
            "'ruff 0.1.6'\n");
}

// One exception type covers these failures; the message tells an empty expression from the rest.
TEST(ParseVersionTest, NothingFoundNamesTheOutput) {
  struct {
    std::string output;
    std::string expression;
    std::string message;
  } specs[] = {
      {"no version here", "${semver}",
       "Version regex failed to match input 'no version here'"},
      {"1.2", "${short_semver}", "Version regex failed to match input '1.2'"},
      // Without a group there is nothing to return.
      {"1.2.3", "[0-9.]+", "Version regex failed to match input '1.2.3'"},
      // An expression that does not compile fails as a mismatch.
      {"1.2.3", "(${semver}", "Version regex failed to match input '1.2.3'"},
      {"1.2.3", "",
       "Version regex resolved to empty string. Cannot parse "
       "version"},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.expression);
    try {
      ParseVersion(spec.output, spec.expression);
      ADD_FAILURE() << "parsed";
    } catch (const VersionNotFoundException& e) {
      EXPECT_EQ(e.what(), spec.message);
    }
  }
}

// The resolver's exception passes through ParseVersion(), so a misspelt token is not mistaken for
// output without a version.
TEST(ParseVersionTest, UnknownTokenIsNotAMismatch) {
  EXPECT_THROW(ParseVersion("1.2.3", "${version}"), UnknownTokensException);
}

TEST(MajorVersionReplacersTest, AnswersTheTextBeforeTheFirstDot) {
  TemplateResolver resolver;
  // The replacers are moved out of the returned vector, which the loop keeps alive; hence the
  // non-const reference.
  for (Replacer& replacer : MajorVersionReplacers("1.21.3")) {
    resolver.Add(std::move(replacer));
  }
  std::set<std::string> used;
  EXPECT_EQ(resolver.Resolve("go${major_version}", used), "go1");
  EXPECT_EQ(used, std::set<std::string>{"major_version"});
  EXPECT_THROW(resolver.Resolve("${minor_version}", used),
               UnknownTokensException);
}

// For the empty version the message ends right after "from ".
TEST(MajorVersionReplacersTest, NeedsADot) {
  for (std::string version : {"3", ""}) {
    SCOPED_TRACE(version);
    try {
      MajorVersionReplacers(version);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(),
                "Unable to determine semver major version from " + version);
    }
  }
}

}  // namespace
}  // namespace torvy::base
