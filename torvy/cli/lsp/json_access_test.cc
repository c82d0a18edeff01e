/*
 * Pins how fields are read out of JSON arguments: which exception type and exact text a missing,
 * null or mistyped field gives, what is logged, and what the destination holds afterwards. The
 * table tests parse an argument, run one reader through Failure(), which turns an exception into a
 * comparable string, and then check the destination and the captured log. A required field that is
 * absent throws and logs, while an optional one that is absent or null passes silently.
 */
#include "torvy/cli/lsp/json_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "torvy/cli/lsp/lsp_test_util.h"
#include "torvy/cli/lsp/records.h"

namespace torvy::cli::lsp {
namespace {

using nlohmann::json;
using testing::LogCapture;

// The text of what `read` throws, with its type: "invalid_argument: ...",
// "runtime_error: ..." or "json: ...". Empty when it does not throw.
template <typename Read>
std::string Failure(Read&& read) {
  // Exceptions of other types, such as std::out_of_range from std::stoi, pass through to the test
  // framework and fail the test.
  try {
    read();
  } catch (const json::exception& e) {
    return std::string("json: ") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  }
  return "";
}

TEST(GetRequiredTest, Table) {
  struct Case {
    std::string argument;
    std::string failure;
    std::string log;
  } cases[] = {
      {R"({"method":"x"})", "", ""},
      {"{}", "invalid_argument: argument missing required field [method]",
       "error argument missing required field method: {}\n"},
      {"[]", "invalid_argument: argument missing required field [method]",
       "error argument missing required field method: []\n"},
      {R"({"method":null})",
       "runtime_error: failed to get required field [method] from argument - "
       "[json.exception.type_error.302] type must be string, but is null: "
       R"({"method":null})",
       ""},
      {R"({"method":7})",
       "runtime_error: failed to get required field [method] from argument - "
       "[json.exception.type_error.302] type must be string, but is number: "
       R"({"method":7})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    // A fresh capture in each pass keeps one case's lines out of the next comparison.
    LogCapture log;
    // A value that no case supplies, so that "x" afterwards proves the read stored it.
    std::string method = "before";
    EXPECT_EQ(Failure([&] {
                GetRequired(json::parse(c.argument), "method", method);
              }),
              c.failure);
    if (c.failure.empty()) {
      EXPECT_EQ(method, "x");
    }
    EXPECT_EQ(log.text(), c.log);
  }
}

// Number conversion is a plain cast in the JSON library: 3.9 is cut to 3 and -1 wraps to 2^64 - 1,
// and neither raises an error. A boolean does not convert to a number here, nor a number to a
// boolean.
TEST(GetRequiredTest, NumbersFollowTheLibrary) {
  uint64_t unsigned_value = 0;
  GetRequired(json{{"n", 3.9}}, "n", unsigned_value);
  EXPECT_EQ(unsigned_value, 3u);
  GetRequired(json{{"n", -1}}, "n", unsigned_value);
  EXPECT_EQ(unsigned_value, UINT64_MAX);
  EXPECT_THAT(Failure([&] {
                GetRequired(json{{"n", true}}, "n", unsigned_value);
              }),
              ::testing::HasSubstr("type must be number, but is boolean"));
  bool flag = false;
  EXPECT_THAT(Failure([&] {
                GetRequired(json{{"n", 1}}, "n", flag);
              }),
              ::testing::HasSubstr("type must be boolean, but is number"));
}

// The outer read of "range" adds nothing to an error from within: the text names the innermost
// field, and the exception keeps its type.
TEST(GetRequiredTest, NestedFailuresReachTheCallerAsThrown) {
  LogCapture log;
  Range range;
  EXPECT_EQ(
      Failure([&] {
        GetRequired(
            json::parse(
                R"({"range":{"start":{"line":1},"end":{"line":1,"character":2}}})"),
            "range", range);
      }),
      "invalid_argument: argument missing required field [character]");
  // "end" is empty and would fail as well; the bad "character" of "start" is reported because
  // "start" is decoded first. The text ends with the dump of the object that held the field, not
  // of the whole argument.
  EXPECT_EQ(
      Failure([&] {
        GetRequired(
            json::parse(
                R"({"range":{"start":{"line":1,"character":"2"},"end":{}}})"),
            "range", range);
      }),
      "runtime_error: failed to get required field [character] from "
      "argument - [json.exception.type_error.302] type must be number, "
      R"(but is string: {"character":"2","line":1})");
}

// An array and an explicit null count as absent here, where GetRequired() throws for both. In the
// last case the destination goes from nullopt to an empty string: the optional is already engaged
// when the conversion fails.
TEST(GetOptionalTest, Table) {
  struct Case {
    std::string argument;
    std::optional<std::string> value;
    std::string failure;
  } cases[] = {
      {"{}", std::nullopt, ""},
      {"[]", std::nullopt, ""},
      {R"({"clientType":null})", std::nullopt, ""},
      {R"({"clientType":"vscode"})", "vscode", ""},
      {R"({"clientType":5})", "",
       "runtime_error: failed to get optional field [clientType] from "
       "argument - [json.exception.type_error.302] type must be string, but "
       R"(is number: {"clientType":5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    LogCapture log;
    std::optional<std::string> value;
    EXPECT_EQ(Failure([&] {
                GetOptional(json::parse(c.argument), "clientType", value);
              }),
              c.failure);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(log.text(), "");
  }
}

TEST(GetOptionalTest, KeepsThePlainDestinationWhenAbsent) {
  // Starts as true because a reader that reset the flag to false for a missing or null field would
  // otherwise go unnoticed.
  bool flag = true;
  GetOptional(json::object(), "f", flag);
  EXPECT_TRUE(flag);
  GetOptional(json{{"f", nullptr}}, "f", flag);
  EXPECT_TRUE(flag);
  GetOptional(json{{"f", false}}, "f", flag);
  EXPECT_FALSE(flag);
}

// A number is taken directly and the converter is for strings: " 12abc" gives 12, since std::stoi
// skips leading blanks and stops at the first non-digit. Conversion failures come out unwrapped,
// without the field name that GetRequired() adds. The bare text "stoi" is libstdc++'s wording.
TEST(GetRequiredConvertTest, Table) {
  const auto stoi = [](const std::string& text) -> int64_t {
    return std::stoi(text);
  };
  struct Case {
    std::string argument;
    int64_t value;
    std::string failure;
  } cases[] = {
      {R"({"id":7})", 7, ""},
      {R"({"id":"7"})", 7, ""},
      {R"({"id":" 12abc"})", 12, ""},
      {R"({"id":"abc"})", 0, "invalid_argument: stoi"},
      {R"({"id":true})", 0,
       "json: [json.exception.type_error.302] type must be string, but is "
       "boolean"},
      {"{}", 0, "invalid_argument: argument missing required field [id]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    LogCapture log;
    int64_t id = 0;
    EXPECT_EQ(Failure([&] {
                GetRequiredConvert(json::parse(c.argument), "id", id, stoi);
              }),
              c.failure);
    // Failing cases expect 0, the initial value, so a failed read must not store anything.
    EXPECT_EQ(id, c.value);
    EXPECT_EQ(log.text(), c.argument == "{}"
                              ? "error argument missing required field id: {}\n"
                              : "");
  }
}

}  // namespace
}  // namespace torvy::cli::lsp
