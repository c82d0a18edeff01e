/*
 * Exercises custom hooks on the YAML-to-protobuf parser: parse hooks that take over a field, and
 * validation hooks that look at a value and may return an error text. The parsing tests go through
 * HookParseError, which turns the thrown YamlParseException into a string, so that one comparison
 * checks message, position and order together. Registries are built on the stack and passed by
 * pointer in the options, so they must outlive the parse. Expected positions are 1-based and have
 * to be recounted whenever a YAML literal changes.
 */
#include "torvy/base/protobuf/yaml_hooks.h"

#include <gmock/gmock.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/testdata/test_config.pb.h"

namespace torvy::base {
namespace {

using testdata::AllKinds;
using testdata::Child;

// Returns the full exception text, or "" when the parse succeeds. Only YamlParseException is
// caught, so another exception type fails the calling test. The message is merged into rather than
// reset, which lets callers inspect what was stored even when errors were reported.
std::string HookParseError(google::protobuf::Message& message,
                           const std::string& yaml,
                           const YamlParseOptions& options) {
  try {
    MergeFromYamlString(message, "h.yaml", yaml, options);
  } catch (const YamlParseException& e) {
    return e.what();
  }
  return "";
}

// Builds a hook that refuses exactly one text. The error is the message, a space and the text, so
// refusing the empty string with "required:" gives "required: " with a trailing space that the
// expectations must keep. Both strings are captured by value because the hook outlives this call.
FieldValidationHook Reject(std::string bad, std::string message) {
  return [bad, message](const std::string& text) -> std::optional<std::string> {
    if (text == bad) return message + " " + text;
    return std::nullopt;
  };
}

// The hook receives the raw node, so it can accept a sequence where the field is a plain string.
// It stores the result itself through reflection: x and y are joined to "xy".
TEST(YamlParser, HookAcceptsShapesTheParserRefuses) {
  YamlParser parser;
  parser.AddFieldHandler(
      AllKinds::descriptor(), AllKinds::kAStringFieldNumber,
      [](const YAML::Node& node, google::protobuf::Message* m,
         const google::protobuf::FieldDescriptor* f, ProtoFromYaml&) {
        std::string joined;
        for (const YAML::Node& part : node) {
          joined += part.as<std::string>();
        }
        m->GetReflection()->SetString(m, f, joined);
      });
  AllKinds message;
  EXPECT_EQ(HookParseError(message, "a_string: [x, y]", {.parser = &parser}),
            "");
  EXPECT_EQ(message.a_string(), "xy");
  // Without the hook the same document is an error.
  EXPECT_NE(HookParseError(message, "a_string: [x, y]", {}), "");
}

// Registers two hooks for the same field and shows that the later one replaces the earlier: the
// name becomes "replaced short" and there is a single error. The value sits at column 8 because
// "child: " takes seven characters. The scalar would not fit a message field, yet no error beyond
// the hook's own appears.
TEST(YamlParser, HookRunsInPlaceOfTheParser) {
  YamlParser parser;
  parser.AddFieldHandler(
      AllKinds::descriptor(), AllKinds::kChildFieldNumber,
      [](const YAML::Node& node, google::protobuf::Message* m,
         const google::protobuf::FieldDescriptor*, ProtoFromYaml& state) {
        // Shorthand: a plain string names the child.
        auto* all = static_cast<AllKinds*>(m);
        all->mutable_child()->set_name(node.as<std::string>());
        state.SetFieldPosition(
            m, node, AllKinds::descriptor()->FindFieldByName("child"));
      });
  parser.AddFieldHandler(
      AllKinds::descriptor(), AllKinds::kChildFieldNumber,
      [](const YAML::Node& node, google::protobuf::Message* m,
         const google::protobuf::FieldDescriptor*, ProtoFromYaml& state) {
        static_cast<AllKinds*>(m)->mutable_child()->set_name(
            "replaced " + node.as<std::string>());
        // Adding an error does not undo the name set just above; the test reads both after the
        // parse.
        state.AddError(node, "from the hook");
      });
  AllKinds message;
  EXPECT_EQ(HookParseError(message, "child: short", {.parser = &parser}),
            "Errors occurred while parsing h.yaml:\n"
            "h.yaml:1:8: from the hook");
  EXPECT_EQ(message.child().name(), "replaced short");
}

// Registration checks the number against the descriptor and throws at once, not at parse time.
// Neither 0 nor 99 is a field of AllKinds. The hooks passed are empty, since the call has to fail
// before one could be used.
TEST(YamlRegistries, UnknownFieldNumberThrows) {
  YamlParser parser;
  YamlValidator validator;
  for (int number : {0, 99}) {
    SCOPED_TRACE(number);
    const std::string expected =
        "field_number " + std::to_string(number) +
        " is not valid for descriptor torvy.base.testdata.AllKinds";
    try {
      parser.AddFieldHandler(AllKinds::descriptor(), number, {});
      // Reached only if registration returned normally; without it a missing exception would let
      // the test pass unnoticed.
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), expected);
    }
    try {
      validator.AddFieldHandler(AllKinds::descriptor(), number, {});
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), expected);
    }
    EXPECT_THROW(
        validator.AddMapFieldHandler(AllKinds::descriptor(), number, {}),
        std::runtime_error);
  }
  // A refused registration must leave no entry behind, not even an empty list for the descriptor.
  EXPECT_TRUE(parser.field_hooks.empty());
  EXPECT_TRUE(validator.field_hooks.empty());
  EXPECT_TRUE(validator.map_field_hooks.empty());
}

// A validation hook on a string field also runs when the key is absent, with an empty text, which
// is how a required field is expressed. The position then falls back from the value to the
// enclosing mapping.
TEST(YamlValidator, MissingStringFieldIsCheckedAtTheMapping) {
  YamlValidator validator;
  validator.AddFieldHandler(AllKinds::descriptor(),
                            AllKinds::kAStringFieldNumber,
                            Reject("", "required:"));
  struct Case {
    std::string yaml;
    std::string errors;
  } cases[] = {
      {"an_int32: 1", "h.yaml:1:1: required: "},
      {"an_int32: 1\na_string: ~", "h.yaml:2:11: required: "},
      {"", "h.yaml:0:0: required: "},
      {"a_string: x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    AllKinds message;
    const std::string error =
        HookParseError(message, c.yaml, {.validator = &validator});
    EXPECT_EQ(error,
              c.errors.empty()
                  ? ""
                  : "Errors occurred while parsing h.yaml:\n" + c.errors);
  }
}

// On a repeated field the hook runs once per element and each refusal gets that element's
// position, here columns 11 and 20 of the same line. The hook on Child is keyed by the nested
// descriptor, so it applies inside the child mapping without being registered on AllKinds.
TEST(YamlValidator, FieldHookSeesScalarsAndEveryListElement) {
  YamlValidator validator;
  validator.AddFieldHandler(AllKinds::descriptor(),
                            AllKinds::kStringsFieldNumber,
                            Reject("bad", "no:"));
  validator.AddFieldHandler(Child::descriptor(), Child::kNameFieldNumber,
                            Reject("bad", "name:"));
  AllKinds message;
  EXPECT_EQ(
      HookParseError(message, "strings: [bad, ok, bad]\nchild: {name: bad}",
                     {.validator = &validator}),
      "Errors occurred while parsing h.yaml:\n"
      "h.yaml:1:11: no: bad\n"
      "h.yaml:1:20: no: bad\n"
      "h.yaml:2:15: name: bad");
  // The value is kept whatever the hook said.
  EXPECT_EQ(message.strings_size(), 3);
  EXPECT_EQ(message.child().name(), "bad");
}

// Two ways to check map keys that differ in where the error lands. Both hooks are given the key as
// text. The extra spaces before b separate the two places: k2 starts at column 3, its value at
// column 9, and the field hook reports 3:9.
TEST(YamlValidator, MapHooksSeeEveryKey) {
  YamlValidator validator;
  // On the map field: every key, reported at its value.
  validator.AddFieldHandler(AllKinds::descriptor(),
                            AllKinds::kLabelsFieldNumber,
                            Reject("k2", "field hook:"));
  // On the entry's key field: every key, reported at the key.
  validator.AddMapFieldHandler(
      AllKinds::descriptor()->FindFieldByName("labels")->message_type(), 1,
      Reject("k1", "map hook:"));
  AllKinds message;
  EXPECT_EQ(HookParseError(message, "labels:\n  k1: a\n  k2:   b\n",
                           {.validator = &validator}),
            "Errors occurred while parsing h.yaml:\n"
            "h.yaml:2:3: map hook: k1\n"
            "h.yaml:3:9: field hook: k2");
  EXPECT_EQ(message.labels().size(), 2u);
}

// An unrecognized key does not stop the parse: count is still stored as 5, so the message hook
// sees it and refuses. Its error carries the position of the child mapping, 2:3, which is also
// where zz stands. The tie is broken by text, and the quote character sorts before the letter t.
TEST(YamlValidator, MessageHookErrorIsSortedBeforeLaterKeys) {
  YamlValidator validator;
  validator.AddMessageHandler(
      Child::descriptor(),
      [](const google::protobuf::Message& m) -> std::optional<std::string> {
        if (static_cast<const Child&>(m).count() > 3) return "too many";
        return std::nullopt;
      });
  AllKinds message;
  // The hook runs after the keys of its mapping, but its error comes first.
  EXPECT_EQ(HookParseError(message, "child:\n  zz: 1\n  count: 5\n",
                           {.validator = &validator}),
            "Errors occurred while parsing h.yaml:\n"
            "h.yaml:2:3: 'zz' is not a recognized key\n"
            "h.yaml:2:3: too many");
}

TEST(YamlParseException, SortsByPositionThenText) {
  const YamlParseException exception(
      {YamlError(YamlPosition("a.yaml", 9, 1), "late"),
       YamlError(YamlPosition("a.yaml", 2, 5), "b second"),
       YamlError(YamlPosition::Error("no position"), "bare message"),
       YamlError(YamlPosition("a.yaml", 2, 5), "a first")},
      "a.yaml");
  EXPECT_STREQ(exception.what(),
               "Errors occurred while parsing a.yaml:\n"
               "bare message\n"
               "a.yaml:2:5: a first\n"
               "a.yaml:2:5: b second\n"
               "a.yaml:9:1: late");
  // The accessor returns the sorted list as well, so index 1 is "a first" although it was passed
  // last.
  ASSERT_EQ(exception.errors().size(), 4u);
  EXPECT_EQ(exception.errors()[1].message, "a first");
}

// Handlers are asked in the order they were added until one returns a text. A handler that returns
// nullopt passes the question on, and if all do, the message of yaml-cpp stays.
TEST(YamlValidator, ParserExceptionHandlersReplaceTheSyntaxMessage) {
  YamlValidator validator;
  validator.parser_exception_handlers.push_back(
      [](const YAML::ParserException&) { return std::nullopt; });
  AllKinds message;
  EXPECT_EQ(HookParseError(message, "x: [1", {.validator = &validator}),
            "Errors occurred while parsing h.yaml:\n"
            "h.yaml:1:1: end of sequence flow not found");
  validator.parser_exception_handlers.push_back(
      [](const YAML::ParserException& e) -> std::optional<std::string_view> {
        if (e.msg == "end of sequence flow not found") return "close the list";
        return std::nullopt;
      });
  // Comes after a handler that answers, so its text must not show up in the result.
  validator.parser_exception_handlers.push_back(
      [](const YAML::ParserException&) { return "never asked"; });
  EXPECT_EQ(HookParseError(message, "x: [1", {.validator = &validator}),
            "Errors occurred while parsing h.yaml:\n"
            "h.yaml:1:1: close the list");
}

// The validator is changed from inside a parse that is already using it. The parse hook adds a key
// check and then hands the node back to the regular map parsing, which must pick up the new check:
// x at column 10 is refused, y is accepted.
TEST(YamlValidator, HookMayRegisterMoreHooksWhileParsing) {
  YamlParser parser;
  YamlValidator validator;
  parser.AddFieldHandler(
      AllKinds::descriptor(), AllKinds::kLabelsFieldNumber,
      [&validator](const YAML::Node& node, google::protobuf::Message* m,
                   const google::protobuf::FieldDescriptor* f,
                   ProtoFromYaml& state) {
        // Has to precede ParseMapField, since the check is expected to apply to the keys parsed by
        // that call.
        validator.AddMapFieldHandler(f->message_type(), 1, Reject("x", "key:"));
        state.ParseMapField(node, m, f, nullptr, &validator);
      });
  AllKinds message;
  EXPECT_EQ(HookParseError(message, "labels: {x: 1, y: 2}",
                           {.parser = &parser, .validator = &validator}),
            "Errors occurred while parsing h.yaml:\n"
            "h.yaml:1:10: key: x");
}

}  // namespace
}  // namespace torvy::base
