/*
 * Pins down the hook's accepted forms, error texts and recorded positions, then the merge rules,
 * by comparing Section messages. The parse tests share a fixture whose helper returns the
 * exception text while the message keeps what was parsed before the throw, so a case can check
 * both. The merge tests build messages from text format, except the one on positions, which needs
 * real YAML input. Two naming callbacks show how the choice of key changes which entries match.
 */
#include "torvy/base/protobuf/enabled_list.h"

#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/testdata/test_config.pb.h"
#include "torvy/base/protobuf/text_format_test_util.h"
#include "torvy/base/protobuf/to_yaml.h"
#include "torvy/base/version/name_at_version.h"

namespace torvy::base {
namespace {

using google::protobuf::util::MessageDifferencer;
using testdata::Section;

using test_util::FromText;

class ParseEnabledListTest : public ::testing::Test {
 protected:
  // One kind of hook serves two fields; the second one's entry type has no fields, which is how
  // the "does not contain any fields" error is reached.
  ParseEnabledListTest() {
    parser_.AddFieldHandler(Section::descriptor(), Section::kEnabledFieldNumber,
                            EnabledListHook(&validator_));
    parser_.AddFieldHandler(Section::descriptor(),
                            Section::kEmptyEntriesFieldNumber,
                            EnabledListHook(&validator_));
  }

  // Gives "" on success. On failure the returned text includes the heading line, and `section`
  // keeps the entries and positions stored before the throw.
  std::string Parse(Section& section, const std::string& yaml) {
    try {
      MergeFromYamlString(section, "e.yaml", yaml,
                          {.parser = &parser_,
                           .validator = &validator_,
                           .keep_positions = true});
    } catch (const YamlParseException& e) {
      return e.what();
    }
    return "";
  }

  YamlParser parser_;
  // The hooks hold this object's address, so a handler that a test registers later still applies
  // to entries.
  YamlValidator validator_;
};

// Columns point at the offending node: in the `z` case `{z:` starts at column 51 and its value
// `[1]` at 55. Entries ahead of a failing element stay, and those after it are not read, hence `a`
// without `d`.
TEST_F(ParseEnabledListTest, AcceptsNamesAndOneKeyMappings) {
  struct Case {
    std::string yaml;
    std::string expected;  // text format of Section
    std::string errors;
  } cases[] = {
      {"enabled:\n  - eslint@8.0.0\n  - prettier:\n      packages: [a, b]\n",
       "enabled { name: 'eslint@8.0.0' } "
       "enabled { name: 'prettier' packages: ['a', 'b'] }",
       ""},
      {"enabled: [{x: {level: high, unknown: 1}}, {y: ~}, {z: [1]}]",
       "enabled { name: 'x' level: LEVEL_HIGH } enabled { name: 'y' }",
       "e.yaml:1:55: Expected the settings of 'z' to be a map"},
      {"enabled:", "", ""},
      {"enabled: a", "",
       "e.yaml:1:10: Expected value at this location to be a sequence"},
      {"enabled: [a, {b: {}, c: {}}, d]", "enabled { name: 'a' }",
       "e.yaml:1:14: Expected only a single key in enabled array, but "
       "received: 2"},
      {"enabled: [a, [b], d]", "enabled { name: 'a' }",
       "e.yaml:1:14: The values in the enabled array can only be either a Map "
       "or String"},
      {"enabled: [a, {b: {packages: x}}]",
       "enabled { name: 'a' } enabled { name: 'b' }",
       "e.yaml:1:29: Key 'packages' must be a sequence"},
      {"empty_entries: [a]", "",
       "e.yaml:1:16: Incoming 'enabled' object does not contain any fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Section section;
    EXPECT_EQ(Parse(section, c.yaml),
              c.errors.empty()
                  ? ""
                  : "Errors occurred while parsing e.yaml:\n" + c.errors);
    // Parsing with keep_positions stores positions with the message, and the expected text has
    // none, so they go before the comparison.
    StripYamlPositions(section);
    EXPECT_TRUE(
        MessageDifferencer::Equals(section, FromText<Section>(c.expected)))
        << section.DebugString();
  }
}

TEST_F(ParseEnabledListTest, ScalarDetailsAreAPositionedError) {
  // Neither parse gets as far as adding an entry, so one Section can serve both. The error sits on
  // the value `b` at column 15 in the first and on the key `[a]` at column 12 in the second.
  Section section;
  EXPECT_EQ(Parse(section, "enabled: [{a: b}]"),
            "Errors occurred while parsing e.yaml:\n"
            "e.yaml:1:15: Expected the settings of 'a' to be a map");
  EXPECT_EQ(Parse(section, "enabled: [{[a]: {}}]"),
            "Errors occurred while parsing e.yaml:\n"
            "e.yaml:1:12: Expected a name as the key of this entry");
}

TEST_F(ParseEnabledListTest, RecordsPositionsAndValidatesEntries) {
  validator_.AddFieldHandler(
      testdata::Entry::descriptor(), testdata::Entry::kNameFieldNumber,
      [](const std::string& name) -> std::optional<std::string> {
        if (name.empty()) return "name is empty";
        return std::nullopt;
      });
  Section section;
  EXPECT_EQ(Parse(section, "enabled:\n  - a\n  - ''\n"),
            "Errors occurred while parsing e.yaml:\n"
            "e.yaml:3:5: name is empty");
  // The failed parse left two entries behind, since a validation error does not keep an entry out.
  // Without clearing, the new ones would be appended and index 1 would not be `b`.
  section.Clear();
  ASSERT_EQ(Parse(section, "enabled:\n  - a\n  - b: {packages: [p]}\n"), "");
  EXPECT_EQ(ToString(GetRepeatedFieldPosition(section,
                                              Section::kEnabledFieldNumber, 1)),
            "e.yaml:3:5");
  EXPECT_EQ(ToString(GetFieldPosition(section.enabled(1),
                                      testdata::Entry::kNameFieldNumber)),
            "e.yaml:3:5");
}

TEST_F(ParseEnabledListTest, ShorthandRoundTripsThroughTheEmitter) {
  Section section;
  ASSERT_EQ(Parse(section, "enabled:\n  - x\n  - y:\n      packages: [p]\n"),
            "");
  StripYamlPositions(section);
  // An entry with a name alone is written as a plain element, and one with further fields becomes
  // a one-key mapping again. The flow list [p] comes back in block style.
  EXPECT_EQ(ToYamlString(section),
            "enabled:\n  - x\n  - y:\n      packages:\n        - p");
}

// Drops the version, so `eslint@8` and `eslint@9` count as the same item. The cast requires
// `entry` to be a testdata::Entry.
std::string LinterName(const google::protobuf::Message& entry) {
  return ParseNameAtVersion(static_cast<const testdata::Entry&>(entry).name())
      .name;
}

std::string WholeName(const google::protobuf::Message& entry) {
  return static_cast<const testdata::Entry&>(entry).name();
}

// In the first case `eslint@9` overlays `eslint@8` in slot 0, `black@22` goes because the source
// disables `black`, and `ruff@1` is appended while `ruff` leaves the disabled list.
TEST(MergeEnabledDisabled, LaterLayerWins) {
  struct Case {
    std::string label;
    std::string destination;
    std::string source;
    std::string expected;
  } cases[] = {
      {"enable and disable across layers",
       "enabled { name: 'eslint@8' } enabled { name: 'black@22' } "
       "disabled: 'ruff'",
       "enabled { name: 'ruff@1' } enabled { name: 'eslint@9' } "
       "disabled: 'black'",
       "enabled { name: 'eslint@9' } enabled { name: 'ruff@1' } "
       "disabled: 'black'"},
      {"repeated names keep the last; repeated disabled stay",
       "enabled { name: 'a@1' } enabled { name: 'b' } enabled { name: 'a@2' } "
       "disabled: ['c', 'c']",
       "",
       "enabled { name: 'b' } enabled { name: 'a@2' } disabled: ['c', 'c']"},
      {"new names in ascending order", "enabled { name: 'm' }",
       "enabled { name: 'zed' } enabled { name: 'alpha' } disabled: ['y', 'b']",
       "enabled { name: 'm' } enabled { name: 'alpha' } enabled { name: 'zed' "
       "} "
       "disabled: ['b', 'y']"},
      {"a bare name overlays a versioned one",
       "enabled { name: 'eslint@8.0.0' packages: 'p' }",
       "enabled { name: 'eslint' }",
       "enabled { name: 'eslint' packages: 'p' }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Section destination = FromText<Section>(c.destination);
    MergeEnabledDisabled(destination, FromText<Section>(c.source),
                         Section::kEnabledFieldNumber,
                         Section::kDisabledFieldNumber, LinterName);
    // Nothing is stripped here, so merging messages that carry no positions must not leave any
    // behind.
    EXPECT_TRUE(
        MessageDifferencer::Equals(destination, FromText<Section>(c.expected)))
        << destination.DebugString();
  }
}

// `a@1` and `a@2` are different keys under WholeName, so the source entry is appended instead of
// overlaid.
TEST(MergeEnabledDisabled, WholeNamesDoNotSplitVersions) {
  Section destination = FromText<Section>("enabled { name: 'a@1' }");
  MergeEnabledDisabled(
      destination, FromText<Section>("enabled { name: 'a@2' }"),
      Section::kEnabledFieldNumber, Section::kDisabledFieldNumber, WholeName);
  EXPECT_TRUE(MessageDifferencer::Equals(
      destination,
      FromText<Section>("enabled { name: 'a@1' } enabled { name: 'a@2' }")));
}

// The source lists `y@1` before `x`, yet the message says "x, y" because conflicts come out in
// name order. `y@1` clashes with the disabled `y` because LinterName drops the version.
TEST(MergeEnabledDisabled, SourceConflictThrowsWithoutChanging) {
  const Section original = FromText<Section>("enabled { name: 'q' }");
  Section destination = original;
  try {
    MergeEnabledDisabled(
        destination,
        FromText<Section>("enabled { name: 'y@1' } enabled { name: 'x' } "
                          "disabled: ['x', 'y']"),
        Section::kEnabledFieldNumber, Section::kDisabledFieldNumber,
        LinterName);
    // Reached if the merge returns normally, in which case the checks in the handler would be
    // skipped without notice.
    ADD_FAILURE() << "no throw";
  } catch (const YamlParseException& e) {
    EXPECT_STREQ(e.what(),
                 "Errors occurred while parsing .torvy/torvy.yaml:\n"
                 ".torvy/torvy.yaml:0:0: x, y cannot be both enabled and "
                 "disabled");
    ASSERT_EQ(e.errors().size(), 1u);
  }
  EXPECT_TRUE(MessageDifferencer::Equals(destination, original));
}

TEST(MergeEnabledDisabled, EntriesTakeTheSourcePositions) {
  YamlParser parser;
  parser.AddFieldHandler(Section::descriptor(), Section::kEnabledFieldNumber,
                         EnabledListHook(nullptr));
  const YamlParseOptions options{.parser = &parser, .keep_positions = true};
  Section destination;
  MergeFromYamlString(destination, "a.yaml",
                      "enabled: [x@1, y]\ndisabled: [d, e]", options);
  Section source;
  MergeFromYamlString(source, "b.yaml", "\n\nenabled: [x@2, n]\ndisabled: [e]",
                      options);
  MergeEnabledDisabled(destination, source, Section::kEnabledFieldNumber,
                       Section::kDisabledFieldNumber, LinterName);
  std::vector<std::string> enabled;
  for (int i = 0; i < destination.enabled_size(); ++i) {
    enabled.push_back(destination.enabled(i).name() + "@" +
                      ToString(GetRepeatedFieldPosition(
                          destination, Section::kEnabledFieldNumber, i)));
  }
  // `x` keeps slot 0 but takes its name and position from b.yaml, `y` is untouched and `n` is
  // appended.
  EXPECT_THAT(enabled,
              ::testing::ElementsAre("x@2@b.yaml:3:11", "y@a.yaml:1:16",
                                     "n@b.yaml:3:16"));
  EXPECT_EQ(ToString(GetRepeatedFieldPosition(
                destination, Section::kDisabledFieldNumber, 0)),
            "a.yaml:2:12");
  // `e` is disabled in both layers; it stays once and points at the later one.
  EXPECT_EQ(ToString(GetRepeatedFieldPosition(
                destination, Section::kDisabledFieldNumber, 1)),
            "b.yaml:4:12");
}

}  // namespace
}  // namespace torvy::base
