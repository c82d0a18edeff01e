/*
 * Exercises the merge operations on small test messages by comparing the resulting values, YAML
 * positions and error texts. Messages are built with FromText when plain values are enough, and
 * with FromYaml when YAML syntax or the file, line and column of a value matters. Value checks
 * mostly go through ExpectValues, which drops positions first, so position tests read them
 * separately with ToString. The tests share no state and can run in any order.
 */
#include "torvy/base/protobuf/merge.h"

#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/testdata/test_config.pb.h"
#include "torvy/base/protobuf/text_format_test_util.h"
#include "torvy/base/protobuf/yaml_hooks.h"

namespace torvy::base {
namespace {

using google::protobuf::util::MessageDifferencer;
using testdata::AllKinds;
using testdata::Command;
using testdata::Config;

using test_util::FromText;

template <typename T>
T FromYaml(const std::string& name, const std::string& yaml) {
  T message;
  // Positions have to be requested here for the later position lookups to have something to
  // report; `name` is the file name they show, as in "a.yaml:1:7".
  MergeFromYamlString(message, name, yaml, {.keep_positions = true});
  return message;
}

// Compares values only; positions are checked on their own.
template <typename T>
void ExpectValues(T actual, const std::string& expected) {
  // `actual` is a by-value copy, so stripping it leaves the caller's message and its positions
  // untouched.
  StripYamlPositions(actual);
  EXPECT_TRUE(MessageDifferencer::Equals(actual, FromText<T>(expected)))
      << actual.DebugString();
}

// The child row shows recursion: count 1 becomes 2 and a tag is added, yet name 'a' survives
// because the source child does not set it. In the rows with `verbose: false` and `retries: 0` the
// source wins although it holds a default value, because those fields track whether they were set.
TEST(OverlayMessage, SetValuesWinAndListsReplaceWhole) {
  struct Case {
    std::string destination;
    std::string source;
    std::string expected;
  } cases[] = {
      // A bool without presence cannot say false.
      {"quiet: true", "run: 'x'", "quiet: true run: 'x'"},
      {"verbose: true", "verbose: false", "verbose: false"},
      {"success_codes: [1, 2]", "name: 'n'", "success_codes: [1, 2] name: 'n'"},
      {"success_codes: [1, 2]", "success_codes: [3]", "success_codes: [3]"},
      {"name: 'a' run: 'r'", "child {}", "name: 'a' run: 'r' child {}"},
      {"child { name: 'a' count: 1 }", "child { count: 2 tags: 't' }",
       "child { name: 'a' count: 2 tags: 't' }"},
      {"level: LEVEL_HIGH levels: [LEVEL_LOW]", "level: LEVEL_LOW",
       "level: LEVEL_LOW levels: [LEVEL_LOW]"},
      {"retries: 3", "retries: 0", "retries: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination + " <- " + c.source);
    Command destination = FromText<Command>(c.destination);
    OverlayMessage(destination, FromText<Command>(c.source));
    ExpectValues(destination, c.expected);
  }
}

// A repeated field has no presence, so `[]` reads the same as a list that was never written. A
// higher layer therefore cannot clear a lower layer's list this way.
TEST(OverlayMessage, EmptyYamlListLeavesTheDestinationList) {
  Command destination = FromYaml<Command>("a.yaml", "success_codes: [1, 2]");
  OverlayMessage(destination, FromYaml<Command>("b.yaml", "success_codes: []"));
  EXPECT_THAT(destination.success_codes(), ::testing::ElementsAre(1, 2));
}

// A oneof member counts as set even when its value is 0, so the overlay must switch the case to
// the number, which also discards the text 'x'.
TEST(OverlayMessage, OneofMemberBecomesSelected) {
  AllKinds destination = FromText<AllKinds>("choice_text: 'x'");
  OverlayMessage(destination, FromText<AllKinds>("choice_number: 0"));
  EXPECT_EQ(destination.choice_case(), AllKinds::kChoiceNumber);
}

// The type check has to come before any field is copied: a caller that catches the error still
// holds the destination it started with.
TEST(OverlayMessage, DifferentTypesThrowBeforeAnyChange) {
  Command destination = FromText<Command>("name: 'a'");
  try {
    OverlayMessage(destination, FromText<AllKinds>("a_string: 'x'"));
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(
        e.what(),
        "Attempting to merge messages of differing types - "
        "torvy.base.testdata.Command and torvy.base.testdata.AllKinds");
  }
  ExpectValues(destination, "name: 'a'");
}

TEST(OverlayMessage, CarriesSourcePositions) {
  Command destination = FromYaml<Command>("a.yaml", "name: a\nrun: r");
  OverlayMessage(destination, FromYaml<Command>("b.yaml", "\n\nrun: s"));
  EXPECT_EQ(ToString(GetFieldPosition(destination, Command::kNameFieldNumber)),
            "a.yaml:1:7");
  EXPECT_EQ(ToString(GetFieldPosition(destination, Command::kRunFieldNumber)),
            "b.yaml:3:6");
}

TEST(GetMergeKey, BuildsOneComponentPerKeyField) {
  const auto* d = Command::descriptor();
  const Command command = FromText<Command>(
      "name: 'n' level: LEVEL_HIGH platforms: ['z', 'a'] "
      "levels: [LEVEL_LOW, OTHER_VALUE, LEVEL_HIGH]");
  // The unset version gives an empty component instead of an error because other key fields are
  // present. Platforms 'z', 'a' come out as "a", "z", so the order in which a list was written
  // does not affect matching. A singular enum contributes its name, a repeated one its numbers.
  EXPECT_EQ(
      GetMergeKey(command,
                  {d->FindFieldByName("name"), d->FindFieldByName("version"),
                   d->FindFieldByName("platforms"), d->FindFieldByName("level"),
                   d->FindFieldByName("levels")}),
      (MergeKey{{"n"}, {}, {"a", "z"}, {"LEVEL_HIGH"}, {"1", "2", "3"}}));
  try {
    // With version as the sole key field, being unset is an error, since nothing would be left to
    // identify the element.
    GetMergeKey(command, {d->FindFieldByName("version")});
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "'torvy.base.testdata.Command.version' is required for type "
                 "'torvy.base.testdata.Command'");
  }
  try {
    // `numbers` is not set in this command, so it is the field's type and not its contents that
    // makes it unusable as a key.
    GetMergeKey(command, {d->FindFieldByName("numbers")});
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(
        e.what(),
        "'torvy.base.testdata.Command.numbers' is a repeated field, "
        "cannot be a merge key for type 'torvy.base.testdata.Command'");
  }
}

// Source elements are matched against the elements the destination had to begin with. That is why
// two new 'c' entries are both appended, while the second source 'b' in the third row is dropped:
// its key is present, but an earlier source element has already claimed it. In the last row only
// the first of two equal destination keys takes version 'v'.
TEST(MergeMessages, MatchesByKey) {
  struct Case {
    std::string label;
    std::string destination;
    std::string source;
    bool replace;
    std::string expected;
  } cases[] = {
      {"overlay matches, append the rest with duplicates",
       "commands { name: 'a' } commands { name: 'b' run: 'x' }",
       "commands { name: 'b' version: '2' } commands { name: 'c' run: '1' } "
       "commands { name: 'c' run: '2' }",
       false,
       "commands { name: 'a' } commands { name: 'b' run: 'x' version: '2' } "
       "commands { name: 'c' run: '1' } commands { name: 'c' run: '2' }"},
      {"replace matches", "commands { name: 'b' run: 'x' }",
       "commands { name: 'b' version: '2' }", true,
       "commands { name: 'b' version: '2' }"},
      {"first source of a key only", "commands { name: 'b' }",
       "commands { name: 'b' run: '1' } commands { name: 'b' run: '2' }", false,
       "commands { name: 'b' run: '1' }"},
      {"first destination of a key only",
       "commands { name: 'b' run: '1' } commands { name: 'b' run: '2' }",
       "commands { name: 'b' version: 'v' }", false,
       "commands { name: 'b' run: '1' version: 'v' } "
       "commands { name: 'b' run: '2' }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Config destination = FromText<Config>(c.destination);
    MergeMessages(destination, Config::kCommandsFieldNumber,
                  FromText<Config>(c.source), Config::kCommandsFieldNumber,
                  {Command::kNameFieldNumber}, c.replace);
    ExpectValues(destination, c.expected);
  }
}

TEST(MergeMessages, UnknownNumbersAndEmptyKeysChangeNothing) {
  const std::string text = "commands { name: 'a' }";
  const Config source = FromText<Config>("commands { name: 'a' run: 'r' }");
  // The rows cover an unknown destination field, an empty key list and an unknown key field. The
  // source would add `run: 'r'` to the matching element if either merge went ahead, so unchanged
  // text proves that it did nothing.
  for (auto [field, keys] : std::vector<std::pair<int, std::vector<int>>>{
           {99, {1}},
           {Config::kCommandsFieldNumber, {}},
           {Config::kCommandsFieldNumber, {99}}}) {
    Config destination = FromText<Config>(text);
    MergeMessages(destination, field, source, Config::kCommandsFieldNumber,
                  keys, false);
    MergeRepeatedByKey(destination, field, source, Config::kCommandsFieldNumber,
                       keys);
    ExpectValues(destination, text);
  }
}

// Name is the only key field here, so a source element without it has no usable key and the whole
// merge fails.
TEST(MergeMessages, EmptyKeyNameThrows) {
  Config destination = FromText<Config>("commands { name: 'a' }");
  EXPECT_THROW(MergeMessages(destination, Config::kCommandsFieldNumber,
                             FromText<Config>("commands { run: 'r' }"),
                             Config::kCommandsFieldNumber,
                             {Command::kNameFieldNumber}, false),
               std::runtime_error);
}

// Both layers contain an entry without a name, yet the message lists only the one in a.yaml, so
// checking stops at the lower layer. Position 3:5 is where the entry `run: q` begins, after the
// dash. The wildcard rule of MergeRepeatedByKey does not excuse a missing sole key, so both
// functions must report the same text.
TEST(MergeMessages, EntriesWithoutTheirKeyAreReportedWhereWritten) {
  for (const bool by_key : {false, true}) {
    Config destination =
        FromYaml<Config>("a.yaml", "commands:\n  - name: a\n  - run: q\n");
    const Config source =
        FromYaml<Config>("b.yaml", "commands:\n  - name: b\n  - run: r\n");
    try {
      if (by_key) {
        MergeRepeatedByKey(destination, Config::kCommandsFieldNumber, source,
                           Config::kCommandsFieldNumber,
                           {Command::kNameFieldNumber});
      } else {
        MergeMessages(destination, Config::kCommandsFieldNumber, source,
                      Config::kCommandsFieldNumber, {Command::kNameFieldNumber},
                      false);
      }
      ADD_FAILURE() << "no throw";
    } catch (const YamlParseException& e) {
      // The lower layer is checked first.
      EXPECT_STREQ(e.what(),
                   "Errors occurred while parsing a.yaml:\n"
                   "a.yaml:3:5: 'name' is required");
    }
  }
}

// Element b exists in both layers and takes the position of the user.yaml element laid over it,
// while a keeps its base.yaml position. The appended c comes last although it precedes b in its
// own file, so the expected lines run 2, 4, 3.
TEST(MergeMessages, ElementsKeepTheLayerTheyCameFrom) {
  Config destination =
      FromYaml<Config>("base.yaml", "commands:\n  - name: a\n  - name: b\n");
  const Config source = FromYaml<Config>(
      "user.yaml", "\ncommands:\n  - name: c\n  - name: b\n    run: x\n");
  MergeMessages(destination, Config::kCommandsFieldNumber, source,
                Config::kCommandsFieldNumber, {Command::kNameFieldNumber},
                false);
  // The loop below indexes three elements, so a wrong size has to end the test here.
  ASSERT_EQ(destination.commands_size(), 3);
  std::vector<std::string> positions;
  for (int i = 0; i < 3; ++i) {
    positions.push_back(ToString(GetRepeatedFieldPosition(
        destination, Config::kCommandsFieldNumber, i)));
  }
  EXPECT_THAT(positions,
              ::testing::ElementsAre("base.yaml:2:5", "user.yaml:4:5",
                                     "user.yaml:3:5"));
  // The merged element's fields point at the layer that set them.
  EXPECT_EQ(ToString(GetFieldPosition(destination.commands(1),
                                      Command::kRunFieldNumber)),
            "user.yaml:5:10");
}

// Neither message carries positions, and the merge must not leave anything behind that breaks the
// binary round trip.
TEST(MergeMessages, MessagesWithoutPositionsStaySerializable) {
  Config destination = FromText<Config>("commands { name: 'a' }");
  MergeMessages(destination, Config::kCommandsFieldNumber,
                FromText<Config>("commands { name: 'b' }"),
                Config::kCommandsFieldNumber, {Command::kNameFieldNumber},
                false);
  Config reparsed;
  ASSERT_TRUE(reparsed.ParseFromString(destination.SerializeAsString()));
  EXPECT_EQ(reparsed.commands_size(), 2);
}

// The source 'x' without a version matches both 'x' elements, and so `run` becomes 'all' in each.
// The later 'x' with version '2' matches only the second and adds `quiet`. Platforms are empty in
// the sources and never restrict a match. Unmatched 'z' and 'w' move to the front in source order;
// sharing version '1' with 'y' is not enough for 'z' to match.
TEST(MergeRepeatedByKey, EmptySourceComponentsMatchAnything) {
  Config destination = FromText<Config>(
      "commands { name: 'x' version: '1' run: 'a' } "
      "commands { name: 'x' version: '2' run: 'b' } "
      "commands { name: 'y' version: '1' }");
  MergeRepeatedByKey(
      destination, Config::kCommandsFieldNumber,
      FromText<Config>("commands { name: 'x' run: 'all' } "
                       "commands { name: 'z' version: '1' } "
                       "commands { name: 'x' version: '2' quiet: true } "
                       "commands { name: 'w' }"),
      Config::kCommandsFieldNumber,
      {Command::kNameFieldNumber, Command::kVersionFieldNumber,
       Command::kPlatformsFieldNumber});
  ExpectValues(destination,
               "commands { name: 'z' version: '1' } commands { name: 'w' } "
               "commands { name: 'x' version: '1' run: 'all' } "
               "commands { name: 'x' version: '2' run: 'all' quiet: true } "
               "commands { name: 'y' version: '1' }");
}

// Putting unmatched elements in front shifts the existing ones, and positions must shift along
// with them. Each name is paired with its position so that a mismatch between the two lists shows
// up.
TEST(MergeRepeatedByKey, PositionsRotateWithTheElements) {
  Config destination =
      FromYaml<Config>("a.yaml", "commands:\n  - name: x\n  - name: y\n");
  MergeRepeatedByKey(
      destination, Config::kCommandsFieldNumber,
      FromYaml<Config>("b.yaml", "commands:\n  - name: new\n  - name: y\n"),
      Config::kCommandsFieldNumber, {Command::kNameFieldNumber});
  std::vector<std::string> positions;
  for (int i = 0; i < destination.commands_size(); ++i) {
    positions.push_back(destination.commands(i).name() + "@" +
                        ToString(GetRepeatedFieldPosition(
                            destination, Config::kCommandsFieldNumber, i)));
  }
  EXPECT_THAT(positions, ::testing::ElementsAre(
                             "new@b.yaml:2:5", "x@a.yaml:2:5", "y@b.yaml:3:5"));
}

TEST(SwapRepeatedFields, ExchangesValuesAndPositions) {
  Config first =
      FromYaml<Config>("a.yaml", "words: [a, b]\ncommands: [{name: c}]");
  Config second = FromYaml<Config>("b.yaml", "\nother_words: [z]");
  // The lists have different lengths and different field names, so positions must follow their
  // elements: 'z' brings 2:15 with it, and 'b', at index 1, brings 1:12.
  SwapRepeatedFields(first, Config::kWordsFieldNumber, second,
                     Config::kOtherWordsFieldNumber);
  EXPECT_THAT(first.words(), ::testing::ElementsAre("z"));
  EXPECT_THAT(second.other_words(), ::testing::ElementsAre("a", "b"));
  EXPECT_EQ(
      ToString(GetRepeatedFieldPosition(first, Config::kWordsFieldNumber, 0)),
      "b.yaml:2:15");
  EXPECT_EQ(ToString(GetRepeatedFieldPosition(
                second, Config::kOtherWordsFieldNumber, 1)),
            "a.yaml:1:12");

  // Swapping with an empty list amounts to a move: the command arrives in the other message and
  // nothing stays behind.
  Config empty;
  SwapRepeatedFields(first, Config::kCommandsFieldNumber, empty,
                     Config::kOtherCommandsFieldNumber);
  EXPECT_EQ(first.commands_size(), 0);
  ASSERT_EQ(empty.other_commands_size(), 1);
  EXPECT_EQ(empty.other_commands(0).name(), "c");
}

}  // namespace
}  // namespace torvy::base
