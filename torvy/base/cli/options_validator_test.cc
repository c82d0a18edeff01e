#include "torvy/base/cli/options_validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace torvy::base {
namespace {

using ::testing::ElementsAreArray;

// The messages of the ValidationError that Validate() throws, or none.
std::vector<std::string> Violations(const OptionsValidator& validator) {
  try {
    validator.Validate();
  } catch (const OptionsValidator::ValidationError& error) {
    return error.messages();
  }
  return {};
}

class OptionsValidatorTest : public ::testing::Test {
 protected:
  OptionsValidatorTest() {
    CLI::Option* json = app_.add_flag("--json", json_);
    CLI::Option* text = app_.add_flag("--text", text_);
    CLI::Option* quiet = app_.add_flag("-q", quiet_);
    CLI::Option* verbose = app_.add_flag("-v", verbose_);
    CLI::Option* all = app_.add_flag("--all", all_);
    CLI::Option* paths = app_.add_option("paths", paths_);
    CLI::Option* dump = app_.add_flag("--dump", dump_)->group("");

    validator_.MutuallyExclusive(json, text);
    validator_.MutuallyExclusive(quiet, verbose);
    validator_.MutuallyExclusive(all, paths, "Give --all or paths, not both");
    validator_.MutuallyExclusive(paths, text);
    // Hidden from the help, yet still named in the message.
    validator_.MutuallyExclusive(dump, json);
  }

  CLI::App app_{"", "torvy"};
  OptionsValidator validator_;
  bool json_ = false, text_ = false, quiet_ = false, verbose_ = false,
       all_ = false, dump_ = false;
  std::vector<std::string> paths_;
};

TEST_F(OptionsValidatorTest, ReportsEveryViolationInRegistrationOrder) {
  const std::string json_text =
      "--json and --text are mutually exclusive options";
  const std::string quiet_verbose = "-q and -v are mutually exclusive options";
  struct Case {
    std::string args;
    std::vector<std::string> violations;
  } cases[] = {
      {"", {}},
      {"--json", {}},
      {"--text -q", {}},
      {"--json --text", {json_text}},
      // Command-line order does not matter; registration order does.
      {"-v -q --text --json", {json_text, quiet_verbose}},
      {"--all a.cc", {"Give --all or paths, not both"}},
      {"--all", {}},
      {"a.cc --text", {"paths and --text are mutually exclusive options"}},
      {"--dump --json", {"--dump and --json are mutually exclusive options"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    app_.parse(c.args, /*program_name_included=*/false);
    EXPECT_THAT(Violations(validator_), ElementsAreArray(c.violations));
  }
}

TEST_F(OptionsValidatorTest, TextListsEveryMessageOnItsOwnLine) {
  app_.parse("--json --text -q -v", /*program_name_included=*/false);
  try {
    validator_.Validate();
    FAIL() << "expected a ValidationError";
  } catch (const OptionsValidator::ValidationError& error) {
    EXPECT_STREQ(error.what(),
                 "Options validation error:\n"
                 "  --json and --text are mutually exclusive options\n"
                 "  -q and -v are mutually exclusive options\n");
  }
}

TEST(OptionsValidatorStandaloneTest, EmptyCustomMessageStillFails) {
  CLI::App app{"", "torvy"};
  bool a = false, b = false;
  OptionsValidator validator;
  validator.MutuallyExclusive(app.add_flag("-a", a), app.add_flag("-b", b), "");
  app.parse("-a -b", /*program_name_included=*/false);
  EXPECT_THAT(Violations(validator), ElementsAreArray({""}));
}

TEST(OptionsValidatorStandaloneTest, WithoutChecksNothingFails) {
  OptionsValidator validator;
  EXPECT_NO_THROW(validator.Validate());
}

TEST(OptionsValidatorStandaloneTest, CommandsThrowItForTheirOwnChecks) {
  const OptionsValidator::ValidationError error(
      {"Path does not exist: missing.cc"});
  EXPECT_STREQ(
      error.what(),
      "Options validation error:\n  Path does not exist: missing.cc\n");
  EXPECT_THAT(error.messages(),
              ElementsAreArray({"Path does not exist: missing.cc"}));
}

}  // namespace
}  // namespace torvy::base
