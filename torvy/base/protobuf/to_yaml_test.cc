/*
 * Pins down the exact YAML that the emitter produces, and the joined error text it throws for
 * schemas it refuses. Most tests walk a local table of cases, build a message from text format and
 * compare the whole output, so a change in order, indentation or quoting fails them. SCOPED_TRACE
 * puts the input of the failing case into the report. The last test feeds the output back through
 * MergeFromYamlString, which ties the emitter to the parser: a change to the written form has to
 * suit both.
 */
#include "torvy/base/protobuf/to_yaml.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <set>

#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/testdata/test_config.pb.h"
#include "torvy/base/protobuf/testdata/test_groups.pb.h"
#include "torvy/base/protobuf/text_format_test_util.h"

namespace torvy::base {
namespace {

using google::protobuf::TextFormat;
using ::testing::HasSubstr;

using test_util::FromText;

// In the first case also_hundred comes out before keyed_hundred although it was set after it. The
// by_id elements enter as b, a, ab and leave as a, ab, b, since a prefix sorts before its
// extensions. Elements of entries keep their input order and use the shorthand: a name alone
// becomes a bare scalar, a name with other fields becomes a one-key map from the name to the rest,
// an element without a name is a plain map, and an empty one is written as ~.
TEST(ToYamlString, WritesFieldsInSchemaOrder) {
  struct Case {
    std::string text;  // text format of Sorted
    std::string yaml;
  } cases[] = {
      // Keyed fields first by key, then by name; the rest by name.
      {"b_field: 'b' a_field: 'a' keyed_zero: 'z' keyed_minus: 'm' "
       "keyed_hundred: 'h' also_hundred: 'o'",
       "keyed_minus: m\nkeyed_zero: z\nalso_hundred: o\nkeyed_hundred: h\n"
       "a_field: a\nb_field: b"},
      // sort_as_map without a key sorts among the unkeyed fields by name.
      {"b_field: 'b' by_id { id: 'x' } a_field: 'a'",
       "a_field: a\nb_field: b\nby_id:\n  - id: x"},
      {"by_id { id: 'b' } by_id { id: 'a' } by_id { id: 'ab' count: 1 }",
       "by_id:\n  - id: a\n  - count: 1\n    id: ab\n  - id: b"},
      {"entries { name: 'x' } "
       "entries { name: 'y' packages: 'p' } "
       "entries { packages: 'q' } entries {}",
       "entries:\n  - x\n  - y:\n      packages:\n        - p\n"
       "  - packages:\n      - q\n  - ~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ToYamlString(FromText<testdata::Sorted>(c.text)), c.yaml);
  }
}

// By name the order would be cli, lint, version, so this output can only come from the sort keys.
// The fields are also set in a different order than they are written.
TEST(ToYamlString, ConfigKeysFollowTheirSortKeys) {
  testdata::Config config;
  config.mutable_lint()->add_disabled("ruff");
  config.set_version("0.1");
  config.mutable_cli()->set_version("1.2.3");
  EXPECT_EQ(ToYamlString(config),
            "version: 0.1\ncli:\n  version: 1.2.3\nlint:\n  disabled:\n"
            "    - ruff");
}

// Doubles are printed with 17 significant digits and floats with 9, enough to read back the same
// value, which is why 0.1 looks longer here. Bytes become base64: three bytes fill one group
// (YWJj), while a fourth starts a padded one (ZA==). Zero, an empty list and an empty string leave
// no trace, nor does a child that is set but empty; opt_bool tracks presence, so its false is
// written.
TEST(ToYamlString, WritesScalarsOfEveryKind) {
  struct Case {
    std::string text;  // text format of AllKinds
    std::string yaml;
  } cases[] = {
      {"a_double: 0.1", "a_double: 0.10000000000000001"},
      {"a_double: nan", "a_double: .nan"},
      {"a_double: -inf", "a_double: -.inf"},
      {"a_float: 0.1", "a_float: 0.100000001"},
      {"a_sint64: -5 a_fixed32: 7 a_uint64: 18446744073709551615",
       "a_fixed32: 7\na_sint64: -5\na_uint64: 18446744073709551615"},
      {"a_bool: true", "a_bool: true"},
      {"a_bytes: 'abc'", "a_bytes: !<tag:yaml.org,2002:binary> YWJj"},
      {"a_bytes: 'abcd'", "a_bytes: !<tag:yaml.org,2002:binary> YWJjZA=="},
      {"mode: MODE_FAST levels: [LEVEL_HIGH, OTHER_VALUE]",
       "levels:\n  - high\n  - OTHER_VALUE\nmode: fast"},
      {"mode: SLOW", "mode: SLOW"},
      {"an_int32: 0 ints: [] a_string: ''", ""},
      {"child {} a_string: 'x'", "a_string: x"},
      {"labels { key: 'k' value: 'v' } counts { key: 'c' value: 3 }",
       "counts:\n  c: 3\nlabels:\n  k: v"},
      {"opt_bool: false", "opt_bool: false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ToYamlString(FromText<testdata::AllKinds>(c.text)), c.yaml);
  }
}

// Protobuf maps promise no iteration order, so the emitter has to sort. With 64 keys, an unsorted
// walk is very unlikely to match by luck.
TEST(ToYamlString, MapEntriesFollowTheirKeysWhateverTheInsertionOrder) {
  // Byte-wise order: upper case first, a prefix before its extensions, and
  // "key10" before "key2".
  std::vector<std::string> keys = {"b", "a", "ab", "B"};
  for (int i = 0; i < 60; ++i) keys.push_back("key" + std::to_string(i));
  // std::set orders std::string byte by byte, the same order the emitter must use, and so serves
  // as the reference.
  const std::set<std::string> sorted(keys.begin(), keys.end());
  std::string expected = "labels:";
  for (const std::string& key : sorted) expected += "\n  " + key + ": v" + key;
  // Checks the reference itself against a literal, so that a mistake in building it can't hide
  // behind the comparisons below.
  ASSERT_TRUE(
      expected.starts_with("labels:\n  B: vB\n  a: va\n  ab: vab\n"
                           "  b: vb\n  key0: vkey0\n  key1: vkey1\n"
                           "  key10: vkey10\n"));

  std::vector<std::string> shuffled = keys;
  // The fixed seed repeats the same shuffle on each run with a given standard library.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::vector<std::string> reversed(keys.rbegin(), keys.rend());
  for (const auto* order : {&keys, &reversed, &shuffled}) {
    // The first key tells the insertion orders apart in a failure: b for the list as written,
    // key59 for the reversed one.
    SCOPED_TRACE(order->front());
    testdata::AllKinds message;
    for (const std::string& key : *order) {
      (*message.mutable_labels())[key] = "v" + key;
    }
    EXPECT_EQ(ToYamlString(message), expected);
  }
}

// The pair 2 and 10 is the telling one: compared as text, "10" would come before "2".
TEST(ToYamlString, IntegerMapKeysAreOrderedByValue) {
  // No test schema has an integer-keyed map; build one at run time.
  google::protobuf::FileDescriptorProto file;
  // Spells out what a map<sint64, string> field becomes in a descriptor: a repeated message field
  // whose nested entry type has fields key and value and sets map_entry. The entry's name must be
  // the field's name in camel case plus "Entry", or BuildFile refuses the file and returns null.
  ASSERT_TRUE(TextFormat::ParseFromString(
      R"pb(
        name: "int_keys.proto"
        package: "torvy.base.testdata.dynamic"
        syntax: "proto3"
        message_type {
          name: "IntKeys"
          field {
            name: "numbers"
            number: 1
            label: LABEL_REPEATED
            type: TYPE_MESSAGE
            type_name: ".torvy.base.testdata.dynamic.IntKeys.NumbersEntry"
          }
          nested_type {
            name: "NumbersEntry"
            field {
              name: "key"
              number: 1
              label: LABEL_OPTIONAL
              type: TYPE_SINT64
            }
            field {
              name: "value"
              number: 2
              label: LABEL_OPTIONAL
              type: TYPE_STRING
            }
            options { map_entry: true }
          }
        }
      )pb",
      &file));
  google::protobuf::DescriptorPool pool;
  const google::protobuf::FileDescriptor* built = pool.BuildFile(file);
  ASSERT_NE(built, nullptr);
  // The message uses the factory's prototype, and the factory uses the pool's descriptors.
  // Declaring them in this order destroys the message first and the pool last; keep it.
  google::protobuf::DynamicMessageFactory factory(&pool);
  std::unique_ptr<google::protobuf::Message> message(
      factory.GetPrototype(built->message_type(0))->New());
  ASSERT_TRUE(TextFormat::ParseFromString(
      "numbers { key: 10 value: 'ten' } numbers { key: -3 value: 'minus' } "
      "numbers { key: 2 value: 'two' } numbers { key: -20 value: 'low' }",
      message.get()));
  EXPECT_EQ(ToYamlString(*message),
            "numbers:\n  -20: low\n  -3: minus\n  2: two\n  10: ten");
}

// Proto3 enums are open, so 42 is stored as it is. The placeholder lacks the LEVEL_ prefix and
// therefore passes through without being lowercased.
TEST(ToYamlString, UndeclaredEnumNumberUsesTheLibraryPlaceholder) {
  testdata::AllKinds message;
  message.set_level(static_cast<testdata::Level>(42));
  EXPECT_EQ(ToYamlString(message), "level: UNKNOWN_ENUM_VALUE_Level_42");
}

// The input names bad_no_name first, yet bad_int is reported first, so problems follow the order
// of emission. Comparing the whole text also shows that each problem appears once and that no
// newline trails the last.
TEST(ToYamlNode, CollectsEveryProblemBeforeThrowing) {
  struct Case {
    std::string text;  // text format of Sorted
    std::string error;
  } cases[] = {
      {"bad_no_name { title: 'x' } bad_int { name: 3 } bad_repeated { name: "
       "'x' }",
       // In field order: bad_int, bad_no_name, bad_repeated.
       "'allow_shorthand = true' set on type with wrong 'name' type (expected "
       "'name' to be 'string'): torvy.base.testdata.BadShorthandInt\n"
       "'allow_shorthand = true' set on type without 'name' field: "
       "torvy.base.testdata.BadShorthandNoName\n"
       "'allow_shorthand = true' set on type with repeated 'name' field "
       "(expected 'name' to be singular): "
       "torvy.base.testdata.BadShorthandRepeated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ToYamlNode(FromText<testdata::Sorted>(c.text));
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// The sort key is needed only when two elements are compared, so the misconfiguration stays silent
// until the second element is added. Matching a substring leaves room for the line to repeat, as
// the number of comparisons may vary.
TEST(ToYamlNode, SortAsMapWithoutKeyFieldIsReported) {
  testdata::Sorted message;
  message.add_no_key()->set_count(2);
  // One element: nothing to compare, nothing to report.
  EXPECT_NO_THROW(ToYamlNode(message));
  message.add_no_key()->set_count(1);
  try {
    ToYamlNode(message);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(),
                HasSubstr("'sort_as_map = true' set on type without 'id' or "
                          "'name' field: torvy.base.testdata.NoKeyElement"));
  }
}

TEST(ToYamlNode, GroupsAreRefusedOncePerElement) {
  testdata::WithGroup message;
  message.mutable_inner()->set_value(1);
  message.add_items()->set_value(2);
  message.add_items()->set_value(3);
  try {
    ToYamlNode(message);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    const std::string line =
        "ToYaml does not support groups, but '{}' is a group (type: "
        "'TYPE_GROUP')";
    // One line for the singular inner and one for each of the two items, three in total.
    EXPECT_EQ(std::string(e.what()),
              fmt::format(fmt::runtime(line), "inner") + "\n" +
                  fmt::format(fmt::runtime(line), "items") + "\n" +
                  fmt::format(fmt::runtime(line), "items"));
  }
}

// The prefix is the type name in upper snake case plus an underscore. LintLevel gives LINT_LEVEL_,
// so LINTLEVEL_ERROR doesn't match and stays unchanged. A run of capitals counts as one word up to
// the capital that starts the next, so XMLParser gives XML_PARSER_, and the digit in V2Format
// stays with its letter: V2_FORMAT_.
TEST(EnumValueYamlName, StripsTheTypePrefix) {
  struct Case {
    std::string value;
    std::string type;
    std::string expected;
  } cases[] = {
      {"LINT_LEVEL_ERROR", "LintLevel", "error"},
      {"XML_PARSER_STRICT", "XMLParser", "strict"},
      {"MODE_FAST", "Mode", "fast"},
      {"SLOW", "Mode", "SLOW"},
      {"LINTLEVEL_ERROR", "LintLevel", "LINTLEVEL_ERROR"},
      {"V2_FORMAT_A", "V2Format", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(EnumValueYamlName(c.value, c.type), c.expected);
  }
}

TEST(ToYamlString, RoundTripsThroughTheParser) {
  // Values are picked to break a careless emitter: a string with a colon and space needs quotes,
  // bytes 1 and 2 aren't printable, and 0.1 needs all its digits. opt_bool: false survives only
  // because presence is written.
  const auto original = FromText<testdata::AllKinds>(
      "a_double: 0.1 a_float: 2.5 an_int32: -3 a_uint64: 7 a_bool: true "
      "a_string: 'with: colon' a_bytes: '\\001\\002' level: LEVEL_LOW "
      "child { name: 'c' tags: ['x', 'y'] nested { count: 4 } } "
      "children { name: 'a' } children { id: 'b' } levels: [LEVEL_HIGH] "
      "blobs: ['z'] labels { key: 'k' value: 'v' } "
      "child_map { key: 'm' value { count: 1 } } std_in: 'in' "
      "opt_bool: false choice_text: 't' os: OPERATING_SYSTEM_MACOS");
  testdata::AllKinds parsed;
  MergeFromYamlString(parsed, "round.yaml", ToYamlString(original), {});
  EXPECT_TRUE(
      google::protobuf::util::MessageDifferencer::Equals(parsed, original))
      << ToYamlString(original) << "\n"
      << parsed.DebugString();
}

}  // namespace
}  // namespace torvy::base
