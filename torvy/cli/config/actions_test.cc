/*
 * Pins down how the `actions` section is read, checked and merged, mostly by comparing error texts
 * with their line and column. Faults appear at two stages: text that cannot become a schedule
 * throws while the YAML is parsed, and the other rules apply when Actions::ValidateDefinitions
 * runs on the parsed message. ValidateActions parses first and returns just the second stage's
 * report. Expected positions follow from the layout of the YAML text, so changing a document's
 * indentation means recomputing them.
 */
#include "torvy/cli/config/actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torvy/cli/config/config_testing.h"

namespace torvy::cli::config {
namespace {

using proto::v1::ActionConfig;
using ::testing::ElementsAre;
using testing::Parse;
using testing::ParseError;
using testing::ParseErrorOf;

using testing::kHeader;

// The errors of validating the section, without the header.
std::string ValidateActions(const std::string& yaml) {
  // Parsing sits outside ParseErrorOf, so a conversion error such as `schedule: -5m` escapes as an
  // exception and fails the test instead of being returned as a validation error.
  ActionConfig actions = Parse(yaml).actions();
  std::string error =
      ParseErrorOf([&] { Actions::ValidateDefinitions(actions); });
  // kHeader is an array, so sizeof counts its terminating NUL and the subtraction leaves the text
  // length.
  if (error.starts_with(kHeader)) return error.substr(sizeof(kHeader) - 1);
  return error;
}

TEST(ActionsScheduleTest, ScalarScheduleIsCronOrInterval) {
  struct Case {
    std::string text;
    std::string cron;
    std::string interval;
  };
  const Case cases[] = {
      {"1h", "", "1h"},
      {"'0 */5 * * * *'", "0 */5 * * * *", ""},
      {"200ms", "", "200ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto actions = Parse(
                       "actions:\n  definitions:\n    - id: a\n"
                       "      run: r\n      triggers:\n"
                       "        - schedule: " +
                       c.text + "\n")
                       .actions();
    const auto& schedule = actions.definitions(0).triggers(0).schedule();
    // Presence is checked apart from the value, because an unset string field also reads as empty.
    EXPECT_EQ(schedule.has_cron(), !c.cron.empty());
    EXPECT_EQ(schedule.cron(), c.cron);
    EXPECT_EQ(schedule.has_interval(), !c.interval.empty());
    EXPECT_EQ(schedule.interval(), c.interval);
    EXPECT_FALSE(schedule.has_delay());
  }
}

TEST(ActionsScheduleTest, BadSchedulesAreConversionErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"'*/5 * * * *'",
       ".torvy/torvy.yaml:6:21: has an invalid format for schedule: '*/5 * * "
       "* *'. Should conform to either CRON or duration syntax (ex. 200ms)."},
      {"-5m",
       ".torvy/torvy.yaml:6:21: has a negative duration for schedule: "
       "-5m"},
      // A missing value is a null node, which yaml-cpp places after the key.
      {"", ".torvy/torvy.yaml:7:1: A schedule must be a map or scalar"},
      {"[1h]", ".torvy/torvy.yaml:6:21: A schedule must be a map or scalar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseError("actions:\n  definitions:\n    - id: a\n"
                         "      run: r\n      triggers:\n"
                         "        - schedule: " +
                         c.text + "\n"),
              kHeader + c.error);
  }
}

TEST(ActionsScheduleTest, InvalidFiveFieldCronStillSetsTheInterval) {
  // Parse would lose the partly filled message when it throws, so the merge is set up by hand on a
  // config that outlives the exception.
  base::YamlParser parser;
  base::YamlValidator validator;
  Actions::AddHandler(parser, validator);
  proto::v1::TorvyConfig config;
  EXPECT_THROW(
      base::MergeFromYamlString(
          config, ".torvy/torvy.yaml",
          "actions:\n  definitions:\n    - id: a\n      triggers:\n"
          "        - schedule: '*/5 * * * *'\n",
          {.parser = &parser, .validator = &validator, .keep_positions = true}),
      base::YamlParseException);
  // A caller that catches the exception finds the rejected text in interval, although it looks
  // like a cron expression.
  EXPECT_EQ(config.actions().definitions(0).triggers(0).schedule().interval(),
            "*/5 * * * *");
}

// Definitions start on line 3; each field on its own line.
TEST(ActionsValidateTest, ScheduleRules) {
  struct Case {
    std::string schedule;  // the map's body, on line 7
    std::string error;
  };
  // The map opens at column 21. Errors about the combination of fields point there, while errors
  // about one value point at that value: in `{interval: -1s, delay: -2s}` the values start at
  // columns 32 and 44. With cron, delay and interval all set, the delay rule alone is reported.
  const Case cases[] = {
      {"{cron: 0 0 3 * * *}", ""},
      {"{interval: 1h, delay: 5m}", ""},
      {"{cron: ''}", ""},
      {"{cron: 0 0 3 * * *, delay: 5m, interval: 1h}",
       ".torvy/torvy.yaml:7:21: [a] delay may not be set with cron"},
      {"{cron: 0 0 3 * * *, interval: 1h}",
       ".torvy/torvy.yaml:7:21: [a] cannot set both cron and interval"},
      {"{delay: 5m}",
       ".torvy/torvy.yaml:7:21: [a] must set either cron or interval"},
      {"{delay: soon}",
       ".torvy/torvy.yaml:7:21: [a] must set either cron or interval\n"
       ".torvy/torvy.yaml:7:29: [a] has an invalid format for delay: 'soon'. "
       "Should conform to either CRON or duration syntax (ex. 200ms)."},
      {"{interval: -1s, delay: -2s}",
       ".torvy/torvy.yaml:7:32: [a] has a negative duration for interval: "
       "-1s\n"
       ".torvy/torvy.yaml:7:44: [a] has a negative duration for delay: -2s"},
      {"{interval: often}",
       ".torvy/torvy.yaml:7:32: [a] has an invalid format for interval: "
       "'often'. Should conform to either CRON or duration syntax (ex. "
       "200ms)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schedule);
    // The empty files list does not count as a second trigger kind, or the cases that expect no
    // error would report one.
    EXPECT_EQ(ValidateActions("actions:\n  definitions:\n    - id: a\n"
                              "      run: r\n      triggers:\n"
                              "        - files: []\n"
                              "          schedule: " +
                              c.schedule + "\n"),
              c.error);
  }
}

TEST(ActionsValidateTest, BadCronNamesTheExpression) {
  std::string error = ValidateActions(R"(actions:
  definitions:
    - id: a
      run: r
      triggers:
        - schedule: {cron: 0 0 25 * * *}
)");
  // Hour 25 in the third field is out of range, yet the map form converts without error and the
  // expression is first rejected by validation. The reason after the colon is left open.
  EXPECT_THAT(error, ::testing::StartsWith(
                         ".torvy/torvy.yaml:6:28: [a] Failed to parse CRON "
                         "expression 0 0 25 * * *: "));
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 0) << error;
}

TEST(ActionsValidateTest, DefinitionRules) {
  struct Case {
    std::string definition;  // one flow map, on line 3
    std::string error;
  };
  // The flow map starts at column 7. A bad run_from is reported at its value, a missing run or bad
  // id at the map. `a..b` passes because `..` matters as a whole path component. The id is split
  // at its first dot: `a.b.c` leaves `b.c`, whose dot fails the character check. In `a/b.c` the
  // part `c` passes, so the slash falls to a further check with its own message.
  const Case cases[] = {
      {"{id: a, run: r}", ""},
      {"{id: a.b, run: r}", ""},
      {"{id: a, run: r, run_from: sub/dir}", ""},
      {"{id: a, run: r, run_from: a..b}", ""},
      {"{id: a, run: r, run_from: /abs}",
       ".torvy/torvy.yaml:3:33: [a] run_from may not be an absolute path: "
       "/abs"},
      {"{id: a, run: r, run_from: a/../b}",
       ".torvy/torvy.yaml:3:33: [a] run_from may not contain '..': a/../b"},
      {"{id: a}", ".torvy/torvy.yaml:3:7: [a] must define a 'run'"},
      {"{id: 'a b', run: r}",
       ".torvy/torvy.yaml:3:7: [a b] action id may only contain A-Z, a-z, "
       "0-9, -, and _"},
      {"{id: '', run: r}",
       ".torvy/torvy.yaml:3:7: [] action id may only contain A-Z, a-z, 0-9, "
       "-, and _"},
      {"{id: 'a.', run: r}",
       ".torvy/torvy.yaml:3:7: [a.] action id may only contain A-Z, a-z, "
       "0-9, -, and _"},
      {"{id: 'a.b.c', run: r}",
       ".torvy/torvy.yaml:3:7: [a.b.c] action id may only contain A-Z, a-z, "
       "0-9, -, and _"},
      // Only the part after the dot meets the character check.
      {"{id: '../../x.y', run: r}",
       ".torvy/torvy.yaml:3:7: [../../x.y] action id may only contain A-Z, "
       "a-z, 0-9, -, and _"},
      {"{id: 'a/b.c', run: r}",
       ".torvy/torvy.yaml:3:7: [a/b.c] action id 'a/b.c' may not contain "
       "'/', '\\' or NUL, be '.' or '..', or start with '-'"},
      {"{id: 'a\\b.c', run: r}",
       ".torvy/torvy.yaml:3:7: [a\\b.c] action id 'a\\b.c' may not contain "
       "'/', '\\' or NUL, be '.' or '..', or start with '-'"},
      {"{id: '-x.y', run: r}",
       ".torvy/torvy.yaml:3:7: [-x.y] action id '-x.y' may not contain '/', "
       "'\\' or NUL, be '.' or '..', or start with '-'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.definition);
    EXPECT_EQ(ValidateActions("actions:\n  definitions:\n    - " +
                              c.definition + "\n"),
              c.error);
  }
}

TEST(ActionsValidateTest, TriggersNeedExactlyOneKindAndKnownHooks) {
  EXPECT_EQ(ValidateActions(R"(actions:
  definitions:
    - id: a
      run: r
      triggers:
        - {git_hooks: [pre-commit, update, applypatch-msg]}
        - {files: [a.txt]}
        - {git_hooks: [pre-push], files: [a.txt]}
        - {run: other}
        - {git_hooks: [pre-comit, zzz, pre-push]}
)"),
            ".torvy/torvy.yaml:8:11: [a] must set trigger to one of: git "
            "hooks, schedule, or files\n"
            ".torvy/torvy.yaml:9:11: [a] must set trigger to one of: git "
            "hooks, schedule, or files\n"
            ".torvy/torvy.yaml:10:24: [a] 'pre-comit' is not a valid "
            "git_hook\n"
            ".torvy/torvy.yaml:10:35: [a] 'zzz' is not a valid git_hook");
}

TEST(ActionsValidateTest, DuplicateIdsAndUndefinedNames) {
  // Both definitions of `a` share one duplicate error, and the second is still checked for its
  // missing run. `a` is enabled and disabled here without complaint, because
  // MergeEnabledAndDisabled is what rejects that conflict.
  EXPECT_EQ(ValidateActions(R"(actions:
  definitions:
    - {id: a, run: r}
    - {id: a}
  enabled: [a, ghost]
  disabled: [phantom, a]
)"),
            // The codec writes a position without a line as line 0.
            ".torvy/torvy.yaml:0:0: [a] a is defined more than once\n"
            ".torvy/torvy.yaml:4:7: [a] must define a 'run'\n"
            ".torvy/torvy.yaml:5:16: ghost is not defined\n"
            ".torvy/torvy.yaml:6:14: phantom is not defined");
}

TEST(ActionsValidateTest, AbsentSectionPasses) {
  EXPECT_EQ(ValidateActions("version: '0.1'\n"), "");
}

TEST(ActionsMergeTest, ListsCombineAndConflictsAreRejected) {
  ActionConfig lower = Parse(R"(actions:
  enabled: [a, b]
  disabled: [c]
)")
                           .actions();
  ActionConfig higher = Parse(R"(actions:
  enabled: [c]
  disabled: [a]
)")
                            .actions();
  // The result is left in `lower`. The higher layer wins for a name both mention: enabling c takes
  // it out of disabled, and disabling a takes it out of enabled.
  Actions::MergeEnabledAndDisabled(lower, higher);
  std::vector<std::string> enabled;
  for (const auto& entry : lower.enabled()) enabled.push_back(entry.name());
  EXPECT_THAT(enabled, ElementsAre("b", "c"));
  EXPECT_THAT(lower.disabled(), ElementsAre("a"));

  // A name in both lists of one layer has no winner, unlike a clash between layers, so the merge
  // throws and lists both names together.
  ActionConfig conflict = Parse(R"(actions:
  enabled: [b, a]
  disabled: [a, b]
)")
                              .actions();
  EXPECT_THAT(
      ParseErrorOf([&] { Actions::MergeEnabledAndDisabled(lower, conflict); }),
      ::testing::EndsWith("a, b cannot be both enabled and disabled"));
}

}  // namespace
}  // namespace torvy::cli::config
