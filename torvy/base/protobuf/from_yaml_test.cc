/*
 * Pins down what the YAML parser accepts, what it leaves in the message and the exact text and
 * position of each error. Most tests feed a short document through one helper, which turns the
 * parse exception into a string, so a success is the empty string and a failure can be compared
 * line by line. Later tests call the parser directly where positions, throwing hooks, the alias
 * budget or the wire form matter, and a fixture with a temporary directory covers reading from
 * files.
 */
#include "torvy/base/protobuf/from_yaml.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/protobuf/testdata/test_config.pb.h"
#include "torvy/base/protobuf/testdata/test_groups.pb.h"
#include "torvy/base/protobuf/text_format_test_util.h"

namespace torvy::base {
namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using testdata::AllKinds;
using testdata::Child;
using ::testing::HasSubstr;

using test_util::FromText;

// The exception text of a parse, or "" when it succeeds.
std::string ParseError(Message& message, const std::string& yaml,
                       const YamlParseOptions& options = {}) {
  // Only the parse exception becomes text; anything else, such as an exception thrown by a hook,
  // passes through and fails the calling test.
  try {
    MergeFromYamlString(message, "test.yaml", yaml, options);
  } catch (const YamlParseException& e) {
    return e.what();
  }
  return "";
}

TEST(MergeFromYamlString, ConvertsEveryFieldKind) {
  // Each document is parsed into an empty message and compared with a text-format message.
  // Integers follow YAML's prefixes: 0x10 is 16 and 010 is octal 8. Enum values match with or
  // without their prefix, so high, High and LEVEL_HIGH are the same. A null leaves a singular
  // field unset, but becomes the string 'null' in a string list and an empty message as a map
  // value. Only the !!binary tag triggers base64 decoding: tagged YWJj gives abc, untagged it
  // stays YWJj.
  struct Case {
    std::string yaml;
    std::string expected;  // text format of AllKinds
  } cases[] = {
      {"an_int32: 0x10", "an_int32: 16"},
      {"an_int32: 010", "an_int32: 8"},
      {"an_int64: -9000000000", "an_int64: -9000000000"},
      {"a_uint64: 18446744073709551615", "a_uint64: 18446744073709551615"},
      {"a_sint32: -3\na_sfixed64: -4\na_fixed32: 5",
       "a_sint32: -3 a_sfixed64: -4 a_fixed32: 5"},
      {"a_double: 0.5\na_float: 1.5", "a_double: 0.5 a_float: 1.5"},
      {"a_double: .inf", "a_double: inf"},
      {"a_bool: Yes", "a_bool: true"},
      {"a_bool: YES", "a_bool: true"},
      {"a_bool: on", "a_bool: true"},
      {"a_string: 'x y'", "a_string: 'x y'"},
      {"a_bytes: !!binary YWJj", "a_bytes: 'abc'"},
      {"a_bytes: YWJj", "a_bytes: 'YWJj'"},
      {"level: high", "level: LEVEL_HIGH"},
      {"level: High", "level: LEVEL_HIGH"},
      {"level: LEVEL_LOW", "level: LEVEL_LOW"},
      {"level: OTHER_VALUE", "level: OTHER_VALUE"},
      {"os: linux", "os: OPERATING_SYSTEM_LINUX"},
      {"levels: [high, low]", "levels: [LEVEL_HIGH, LEVEL_LOW]"},
      {"strings: [a, ~, c]", "strings: ['a', 'null', 'c']"},
      {"ints:\n  - 1\n  - 2", "ints: [1, 2]"},
      {"bools: [y, n]", "bools: [true, false]"},
      {"blobs: [!!binary YWJj, abc]", "blobs: ['abc', 'abc']"},
      {"stdin: x", "std_in: 'x'"},
      {"child: {name: n, tags: [t], nested: {count: 2}}",
       "child { name: 'n' tags: 't' nested { count: 2 } }"},
      {"children:\n  - name: a\n  - name: b",
       "children { name: 'a' } children { name: 'b' }"},
      {"labels: {a: b, c: d}",
       "labels { key: 'a' value: 'b' } labels { key: 'c' value: 'd' }"},
      {"labels: [{key: a, value: b}]", "labels { key: 'a' value: 'b' }"},
      {"child_map: {x: {count: 2}, y: ~}",
       "child_map { key: 'x' value { count: 2 } } child_map { key: 'y' }"},
      {"counts: {a: 0x10}", "counts { key: 'a' value: 16 }"},
      {"opt_bool: false", "opt_bool: false"},
      {"choice_number: 5", "choice_number: 5"},
      {"a_string: ~\nchild: ~", ""},
      {"", ""},
      {"~", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    AllKinds message;
    EXPECT_EQ(ParseError(message, c.yaml), "");
    // Equals also compares unknown fields, where positions are kept, so this holds only because
    // the default options strip them.
    EXPECT_TRUE(
        MessageDifferencer::Equals(message, FromText<AllKinds>(c.expected)))
        << message.DebugString();
  }
}

TEST(MergeFromYamlString, ReportsEveryProblemWithItsPosition) {
  // An unknown key is reported at the key, a bad value at the value: in "nope: 1" the column is 1,
  // in "ints: 5" it is 7. A bad list element gets its own column, so -2 in "small_numbers: [1,
  // -2]" is at 20. The last case shows that parsing goes on after an error, also inside a nested
  // message, and lists the errors in document order.
  struct Case {
    std::string yaml;
    std::string errors;  // the lines after the first
  } cases[] = {
      {"- a", "test.yaml:1:1: YAML for message needs to be a map"},
      {"plain", "test.yaml:1:1: YAML for message needs to be a map"},
      {"nope: 1", "test.yaml:1:1: 'nope' is not a recognized key"},
      {"ints: 5", "test.yaml:1:7: Key 'ints' must be a sequence"},
      {"labels: x", "test.yaml:1:9: Key 'labels' must be a map"},
      {"a_uint32: -1",
       "test.yaml:1:11: Key 'a_uint32' requires value of type integer"},
      {"a_fixed32: abc",
       "test.yaml:1:12: Key 'a_fixed32' requires value of type "},
      {"a_bool: yES",
       "test.yaml:1:9: Key 'a_bool' requires value of type boolean"},
      {"a_double: x",
       "test.yaml:1:11: Key 'a_double' requires value of type float"},
      {"a_bytes: !!binary '%%%'",
       "test.yaml:1:10: Key 'a_bytes' requires value of type binary"},
      {"small_numbers: [1, -2]",
       "test.yaml:1:20: Key 'small_numbers' requires value of type integer"},
      {"level: level_high",
       "test.yaml:1:8: 'level_high' is not a valid enum value for key 'level'"},
      {"level: ''",
       "test.yaml:1:8: '' is not a valid enum value for key 'level'"},
      {"levels: [high, bogus]",
       "test.yaml:1:16: 'bogus' is not a valid enum value for key 'levels'"},
      {"child: scalar",
       "test.yaml:1:8: Key 'child' is a scalar with value scalar, but should "
       "be a map"},
      {"a_string: {a: 1}",
       "test.yaml:1:11: Key 'a_string' should not be a map"},
      {"a_string: [a]",
       "test.yaml:1:11: Key 'a_string' should not be a sequence"},
      {"children: [1]",
       "test.yaml:1:12: Key 'children' should have maps as sequence elements"},
      {"children:\n  name: a\n  count: 2",
       "test.yaml:2:3: 'children' expects a sequence of values. Rewrite "
       "\"name: a\" as \"- name: a\""},
      {"child: {nested: {bad: 1}}",
       "test.yaml:1:18: 'bad' is not a recognized key"},
      {"zzz: 1\nan_int32: x\nchild: {count: y, name: [1]}\naaa: 2",
       "test.yaml:1:1: 'zzz' is not a recognized key\n"
       "test.yaml:2:11: Key 'an_int32' requires value of type integer\n"
       "test.yaml:3:16: Key 'count' requires value of type integer\n"
       "test.yaml:3:25: Key 'name' should not be a sequence\n"
       "test.yaml:4:1: 'aaa' is not a recognized key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    AllKinds message;
    // The whole text is compared, so an additional, missing or reordered error line fails the
    // case.
    EXPECT_EQ(ParseError(message, c.yaml),
              "Errors occurred while parsing test.yaml:\n" + c.errors);
  }
}

// A bad element is skipped rather than stored as a default, so later ones move up: 3 is the third
// element in the document but ends at index 1.
TEST(MergeFromYamlString, KeepsGoodValuesBesideBadOnes) {
  AllKinds message;
  EXPECT_EQ(ParseError(message, "ints: [1, x, 3]"),
            "Errors occurred while parsing test.yaml:\n"
            "test.yaml:1:11: Key 'ints' requires value of type integer");
  EXPECT_THAT(message.ints(), ::testing::ElementsAre(1, 3));
}

// The key stdin is turned into std_in before the field lookup, so for a message without that field
// the error names std_in, which the document never contained.
TEST(MergeFromYamlString, StdinNamesStdInEvenWhereThereIsNone) {
  Child message;
  EXPECT_EQ(ParseError(message, "stdin: x"),
            "Errors occurred while parsing test.yaml:\n"
            "test.yaml:1:1: 'std_in' is not a recognized key");
}

// The second parse runs on the message the first one filled. Lists grow, maps gain entries and
// scalars are overwritten, but a singular message is replaced as a whole: child ends with count 5
// and loses its name a. A field that is absent from the second document, such as level, keeps its
// value.
TEST(MergeFromYamlString, SecondDocumentAppendsListsAndReplacesTheRest) {
  AllKinds message;
  ASSERT_EQ(ParseError(message,
                       "a_string: x\nints: [1]\nlabels: {a: b}\n"
                       "child: {name: a, count: 1}\nlevel: high"),
            "");
  ASSERT_EQ(ParseError(message,
                       "a_string: y\nints: [2]\nlabels: {c: d}\n"
                       "child: {count: 5}\na_bool: ~"),
            "");
  EXPECT_TRUE(MessageDifferencer::Equals(
      message, FromText<AllKinds>("a_string: 'y' ints: [1, 2] "
                                  "labels { key: 'a' value: 'b' } "
                                  "labels { key: 'c' value: 'd' } "
                                  "child { count: 5 } level: LEVEL_HIGH")))
      << message.DebugString();
}

// A repeated key would lose one of its values: reported at both places,
// however deep, in a mapping of any size, once per place however many
// aliases lead there.
TEST(MergeFromYamlString, KeysGivenTwiceAreErrorsAtBothPlaces) {
  std::string many = "labels:\n";
  for (int i = 0; i < 40; ++i) many += fmt::format("  k{}: v\n", i);
  many += "  k7: w\n";
  // The error stands at the later key and names both places. In the last case the faulty mapping
  // is reached three times, once directly and twice through the alias *c, yet a single error is
  // expected.
  const struct {
    std::string yaml;
    std::string errors;
  } cases[] = {
      {"a_string: x\nints: [1]\na_string: y\n",
       "test.yaml:3:1: 'a_string' is given twice in one mapping, at "
       "test.yaml:1:1 and at test.yaml:3:1; give it once"},
      {"children:\n  - name: a\n    count: 1\n    name: b\n",
       "test.yaml:4:5: 'name' is given twice in one mapping, at test.yaml:2:5 "
       "and at test.yaml:4:5; give it once"},
      {many,
       "test.yaml:42:3: 'k7' is given twice in one mapping, at test.yaml:9:3 "
       "and at test.yaml:42:3; give it once"},
      {"child: &c {name: a, name: b}\nchild_map: {x: *c, y: *c}\n",
       "test.yaml:1:21: 'name' is given twice in one mapping, at "
       "test.yaml:1:12 and at test.yaml:1:21; give it once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    AllKinds message;
    EXPECT_EQ(ParseError(message, c.yaml),
              "Errors occurred while parsing test.yaml:\n" + c.errors);
  }
}

TEST(MergeFromYamlString, SyntaxErrorIsReportedAtItsMark) {
  AllKinds message;
  EXPECT_EQ(ParseError(message, "a_string: x\nints: [1, 2"),
            "Errors occurred while parsing test.yaml:\n"
            "test.yaml:2:1: end of sequence flow not found");
}

// A list for a repeated group gives one error per element, each at the start of the list rather
// than at the element. Equal lines are not merged, hence the same text twice for two items.
TEST(MergeFromYamlString, GroupsAreRefused) {
  testdata::WithGroup message;
  EXPECT_EQ(ParseError(message, "inner: 5\nitems: [1, 2]"),
            "Errors occurred while parsing test.yaml:\n"
            "test.yaml:1:8: Unsupported field type for 'inner' in YAML\n"
            "test.yaml:2:8: Unsupported field type for 'items' in YAML\n"
            "test.yaml:2:8: Unsupported field type for 'items' in YAML");
}

// A key that is itself a list has no name to look up as a field, so it is reported at its own
// position instead of escaping as a library exception.
TEST(MergeFromYamlString, NonScalarMappingKeyIsAPositionedError) {
  AllKinds message;
  EXPECT_EQ(ParseError(message, "a_double: 1\n[a]: 1"),
            "Errors occurred while parsing test.yaml:\n"
            "test.yaml:2:1: keys must be plain names");
}

TEST(MergeFromYamlString, WithoutPositionsNoUnknownFieldRemains) {
  AllKinds message;
  // Unknown fields are planted by hand in the root and in child before the parse. The document
  // never mentions child, so the test fails if stripping visits only the messages that the parse
  // touched.
  message.mutable_child()
      ->GetReflection()
      ->MutableUnknownFields(message.mutable_child())
      ->AddVarint(99, 1);
  message.GetReflection()->MutableUnknownFields(&message)->AddVarint(98, 1);
  ASSERT_EQ(ParseError(message, "a_string: x\nchildren: [{name: a}]"), "");
  EXPECT_EQ(message.GetReflection()->GetUnknownFields(message).field_count(),
            0);
  EXPECT_EQ(message.child()
                .GetReflection()
                ->GetUnknownFields(message.child())
                .field_count(),
            0);
}

TEST(MergeFromYamlString, KeepsPositionsOfEveryKindOfField) {
  AllKinds message;
  MergeFromYamlString(message, "a.yaml",
                      "a_string: x\n"
                      "child:\n"
                      "  name: n\n"
                      "ints:\n"
                      "  - 1\n"
                      "  -   2\n"
                      "labels: {k: v}\n",
                      {.keep_positions = true});
  EXPECT_EQ(ToString(GetFieldPosition(message, AllKinds::kAStringFieldNumber)),
            "a.yaml:1:11");
  EXPECT_EQ(ToString(GetFieldPosition(message, AllKinds::kChildFieldNumber)),
            "a.yaml:3:3");
  EXPECT_EQ(
      ToString(GetFieldPosition(message.child(), Child::kNameFieldNumber)),
      "a.yaml:3:9");
  // Index 1 is the second element, and its column is that of the value 2, past the dash and the
  // extra spaces.
  EXPECT_EQ(ToString(GetRepeatedFieldPosition(message,
                                              AllKinds::kIntsFieldNumber, 1)),
            "a.yaml:6:7");
  // A map read from a mapping keeps the mapping's position as a singular
  // entry, which only the raw reader decodes.
  const auto& unknown = message.GetReflection()->GetUnknownFields(message);
  // Finds the first unknown field that carries the number of labels. The loop has no end test of
  // its own, so it depends on the parse above having recorded a position for that field.
  int labels = 0;
  while (unknown.field(labels).number() != AllKinds::kLabelsFieldNumber)
    ++labels;
  EXPECT_EQ(ToString(ReadPositionMetadata(unknown.field(labels))),
            "a.yaml:7:9");
  // The root message knows its file but has no line or column, which shows as 0:0.
  EXPECT_EQ(ToString(GetMessagePosition(message)), "a.yaml:0:0");
}

// Position groups use field number 0, which the wire format forbids: a
// parsed configuration must have them stripped before it is serialized.
TEST(MergeFromYamlString, ParsedConfigurationRoundTripsThroughTheWire) {
  const std::string yaml =
      "a_string: x\nchild: {name: n, tags: [a]}\nchildren: [{name: c}]\n"
      "labels: {k: v}\nchild_map: {m: {count: 1}}\nints: [1, 2]\n";
  // Three messages take part: one parsed with positions, one read back from bytes, and one parsed
  // without positions as the reference.
  AllKinds with_positions;
  MergeFromYamlString(with_positions, "a.yaml", yaml, {.keep_positions = true});
  AllKinds reparsed;
  // Positions go through too: parsed configuration is kept in this form.
  ASSERT_TRUE(reparsed.ParseFromString(with_positions.SerializeAsString()));
  EXPECT_EQ(ToString(GetFieldPosition(reparsed, AllKinds::kAStringFieldNumber)),
            ToString(GetFieldPosition(with_positions,
                                      AllKinds::kAStringFieldNumber)));
  EXPECT_FALSE(GetFieldPosition(reparsed, AllKinds::kAStringFieldNumber).error);

  // The comparison with the plain parse includes unknown fields, so the positions must be gone
  // before the message is serialized again.
  StripYamlPositions(with_positions);
  // ParseFromString clears its target first, so nothing from the first trip, positions included,
  // can remain in `reparsed`.
  ASSERT_TRUE(reparsed.ParseFromString(with_positions.SerializeAsString()));
  AllKinds plain;
  MergeFromYamlString(plain, "a.yaml", yaml, {});
  EXPECT_TRUE(MessageDifferencer::Equals(reparsed, plain));
  // The message that never kept positions must survive the same trip unchanged.
  ASSERT_TRUE(reparsed.ParseFromString(plain.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(reparsed, plain));
}

// A hook may throw out of a nested message; nothing is leaked (the leak
// checker of the sanitizer build sees it).
TEST(MergeFromYamlString, HookThrowingInsideANestedMessageLeaksNothing) {
  // An exception from a hook is not collected like an error returned by it: the runtime_error
  // leaves the parser as it is. The three documents reach the same hook through a list element, a
  // map value and a singular field.
  YamlValidator validator;
  validator.AddFieldHandler(
      Child::descriptor(), Child::kNameFieldNumber,
      [](const std::string& name) -> std::optional<std::string> {
        if (name == "boom") throw std::runtime_error("refused");
        return std::nullopt;
      });
  for (const char* yaml :
       {"children: [{name: boom}]\n", "child_map: {k: {name: boom}}\n",
        "child: {name: boom}\n"}) {
    SCOPED_TRACE(yaml);
    AllKinds message;
    EXPECT_THROW(
        MergeFromYamlString(message, "x.yaml", yaml, {.validator = &validator}),
        std::runtime_error);
  }
}

// Aliases let a few bytes stand for a huge tree: the walk has a budget.
TEST(MergeFromYamlString, AliasExpansionHasABudget) {
  // Each level repeats the one before ten times: 10^7 strings in all.
  std::string yaml = "strings: &l0 [a, b, c, d, e, f, g, h, i, j]\n";
  // Level n is a list of ten aliases to level n-1, so x1 stands for 100 strings and x6 for 10^7.
  // The text itself is only 398 bytes, which allows 4 * 398 + 10000 = 11592 nodes, far below that.
  for (int level = 1; level <= 6; ++level) {
    yaml += fmt::format("x{0}: &l{0} [", level);
    for (int i = 0; i < 10; ++i) {
      yaml += fmt::format("{}*l{}", i ? ", " : "", level - 1);
    }
    yaml += "]\n";
  }
  AllKinds message;
  try {
    MergeFromYamlString(message, "bomb.yaml", yaml, {});
    FAIL() << "no budget";
  } catch (const YamlParseException& e) {
    // The error is placed at 1:1, since it concerns the document as a whole and not one value.
    EXPECT_THAT(e.what(), ::testing::HasSubstr("bomb.yaml:1:1: the document "
                                               "expands to too many values"));
  }
  // Aliases within reason are read as before.
  AllKinds fine;
  // One alias to a two-element list stays far within the allowance, so aliases as such are not
  // refused.
  MergeFromYamlString(fine, "ok.yaml",
                      "strings: &s [a, b]\nchild: {tags: *s}\n", {});
  EXPECT_EQ(fine.strings_size(), 2);
}

// A parse that throws does not roll back: fields read before or beside the error stay in the
// message, with their positions. A caller that needs all or nothing has to parse into a separate
// message.
TEST(MergeFromYamlString, ErrorsLeaveWhatWasParsed) {
  AllKinds message;
  EXPECT_NE(
      ParseError(message, "a_string: x\nnope: 1", {.keep_positions = true}),
      "");
  EXPECT_EQ(message.a_string(), "x");
  EXPECT_EQ(ToString(GetFieldPosition(message, AllKinds::kAStringFieldNumber)),
            "test.yaml:1:11");
}

// Gives each test its own directory with a .torvy/torvy.yaml whose first line is valid and whose
// second has an unknown key, so reading it always produces one error at 2:1.
class MergeFromYamlFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "from_yaml_XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs a writable buffer, and the directory's
    // name is known only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / ".torvy");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(dir_ / ".torvy/torvy.yaml") << "a_string: x\nnope: 1\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string ParseFileError(const std::filesystem::path& base,
                             const std::filesystem::path& file) {
    AllKinds message;
    try {
      MergeFromYamlFile(message, base, file, {});
    } catch (const YamlParseException& e) {
      // The valid first line must already be in the message when the exception arrives.
      EXPECT_EQ(message.a_string(), "x");
      return e.what();
    }
    return "";
  }

  std::filesystem::path dir_;
};

// The headline names the path that was opened, while the error lines name the file relative to
// base. An absolute path below base and a relative one therefore give the same text. With an empty
// base there is nothing to shorten, and both show the full path.
TEST_F(MergeFromYamlFileTest, NamesTheFileRelativeToBaseInErrorLines) {
  const std::string full = (dir_ / ".torvy/torvy.yaml").string();
  EXPECT_EQ(ParseFileError(dir_, dir_ / ".torvy/torvy.yaml"),
            "Errors occurred while parsing " + full +
                ":\n.torvy/torvy.yaml:2:1: 'nope' is not a recognized key");
  EXPECT_EQ(ParseFileError(dir_, ".torvy/torvy.yaml"),
            "Errors occurred while parsing " + full +
                ":\n.torvy/torvy.yaml:2:1: 'nope' is not a recognized key");
  EXPECT_EQ(ParseFileError("", full),
            "Errors occurred while parsing " + full + ":\n" + full +
                ":2:1: 'nope' is not a recognized key");
}

// A file that cannot be opened is reported by a different exception type than bad content, so a
// caller can tell the two apart.
TEST_F(MergeFromYamlFileTest, MissingFileEscapes) {
  AllKinds message;
  EXPECT_THROW(MergeFromYamlFile(message, dir_, "absent.yaml", {}),
               ErrnoException);
}

// A file that never ends or never answers is refused at once, with its name.
TEST_F(MergeFromYamlFileTest, OnlyBoundedRegularFilesAreRead) {
  namespace fs = std::filesystem;
  fs::create_symlink("/dev/zero", dir_ / "zero.yaml");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a plain blocking open would hang the test.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.yaml").c_str(), 0600), 0);
  fs::create_directory(dir_ / "dir.yaml");
  std::ofstream(dir_ / "big.yaml") << "a_string: x\n";
  // One byte over the limit, the smallest size that must be refused. The file starts with a valid
  // line, so the refusal comes from its size and not from its first line.
  fs::resize_file(dir_ / "big.yaml", kMaxReadFileSize + 1);
  const struct {
    const char* file;
    const char* error;
  } cases[] = {
      {"zero.yaml", "is not a regular file"},
      {"fifo.yaml", "is not a regular file"},
      {"dir.yaml", "is not a regular file"},
      {"big.yaml", "is larger than 16 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    AllKinds message;
    try {
      MergeFromYamlFile(message, dir_, c.file, {});
      ADD_FAILURE() << "read";
    } catch (const YamlParseException& e) {
      // There is no text to point into, so the error uses 1:1 after the file's name.
      EXPECT_THAT(e.what(),
                  ::testing::HasSubstr(std::string(c.file) + ":1:1: "));
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.error));
    }
  }
  // A link to a regular file is read.
  fs::create_symlink("big.yaml", dir_ / "link.yaml");
  // Truncating brings the file back under the limit. The link holds only a name relative to its
  // own directory, so it leads to the new content although it was made before.
  std::ofstream(dir_ / "big.yaml", std::ios::trunc) << "a_string: y\n";
  AllKinds linked;
  MergeFromYamlFile(linked, dir_, "link.yaml", {});
  EXPECT_EQ(linked.a_string(), "y");
}

}  // namespace
}  // namespace torvy::base
