/*
 * Exercises message framing, the outgoing envelopes and the decoding of ids, methods, requests and
 * notifications. The framing table hands over its input in chosen chunks, so that headers and
 * bodies arrive split or joined; a case reads the expected messages and then checks how the
 * following read ends. Envelopes are compared as dumped text, which pins key order as well as
 * content. Several error paths also check the log, the untouched destination and whether the same
 * stream can still be read.
 */
#include "torvy/cli/lsp/json_rpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "torvy/cli/lsp/lsp_test_util.h"

namespace torvy::cli::lsp {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::PipeInput;

// An array rather than a pointer, so that sizeof(kType) - 2 is the length without the final line
// feed. The carriage return stays, just as ReadHeaderLine() keeps it in the line that error texts
// quote.
constexpr char kType[] =
    "Content-Type: application/vscode-jsonrpc; charset=utf-8\r\n";

// Makes a chunk of every single byte, so that a body can arrive in the smallest possible pieces.
std::vector<std::string> Bytes(std::string_view text) {
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  return bytes;
}

// The comma fold appends the parts from left to right, which keeps the chunks in sending order.
template <typename... T>
std::vector<std::string> Concat(T&&... parts) {
  std::vector<std::string> all;
  (all.insert(all.end(), parts.begin(), parts.end()), ...);
  return all;
}

// What the read after the expected messages gives: the end of the stream,
// or a std::runtime_error with this exact text.
constexpr char kEnd[] = "<end of stream>";

// The two huge lengths fail in different places: 99999999999999999999 overflows 64 bits and is no
// valid number, whereas 9000000000000000000 still fits and is stopped by the limit of 67108864.
// The 70000 line feeds are refused at byte 65536, where the current line is empty, hence "[...]"
// in the text. In the bare line feed case only a carriage return may be cut off, or the length 12
// would become 1.
TEST(ReadTest, FramingOverPipes) {
  // With its two quotes this makes a body of 100002 bytes, below the 1 MiB step of ReadBody(), so
  // it is requested in a single read.
  const std::string big(100000, 'x');
  struct Case {
    std::string name;
    // Handed to PipeInput in this order; where one chunk ends and the next begins is part of the
    // case.
    std::vector<std::string> chunks;
    std::vector<std::string> messages;
    std::string then;
  } cases[] = {
      {"plain", {"Content-Length: 2\r\n\r\n{}"}, {"{}"}, kEnd},
      {"type first",
       {std::string(kType) + "Content-Length: 2\r\n\r\n{}"},
       {"{}"},
       kEnd},
      {"type second",
       {std::string("Content-Length: 2\r\n") + kType + "\r\n{}"},
       {"{}"},
       kEnd},
      {"bare line feed ends the block",
       {"Content-Length: 2\r\n\n{}"},
       {"{}"},
       kEnd},
      {"length line ended by a bare line feed keeps its last digit",
       {"Content-Length: 12\n\n{\"a\":[1,23]}"},
       {R"({"a":[1,23]})"},
       kEnd},
      {"blank lines before a message",
       {"\r\n\n\r\nContent-Length: 2\r\n\r\n[]"},
       {"[]"},
       kEnd},
      {"trailing whitespace of the body",
       {"Content-Length: 4\r\n\r\n{}  "},
       {"{}"},
       kEnd},
      {"body one byte at a time",
       Concat(std::vector<std::string>{"Content-Length: 14\r\n\r\n"},
              Bytes(R"({"k":"\u00e9"})")),
       {R"({"k":"é"})"},
       kEnd},
      {"header split across writes",
       {"Content-Le", "ngth: 6\r", "\n", "\r\n[1,", "2]\n"},
       {"[1,2]"},
       kEnd},
      {"two messages in one write",
       {"Content-Length: 1\r\n\r\n1Content-Length: 3\r\n\r\n\"a\""},
       {"1", "\"a\""},
       kEnd},
      {"body longer than the pipe buffer",
       {"Content-Length: 100002\r\n\r\n\"" + big + "\""},
       {"\"" + big + "\""},
       kEnd},
      {"empty input", {}, {}, kEnd},
      {"end inside the headers", {"Content-Length: 2\r\n"}, {}, kEnd},
      {"end inside a header line", {"Content-Len"}, {}, kEnd},
      {"end inside the body",
       {"Content-Length: 10\r\n\r\n{}"},
       {},
       "input stream got closed inside a message body: 2 of 10 bytes read"},
      {"content type without charset",
       {"Content-Type: application/vscode-jsonrpc\r\n"},
       {},
       "unsupported content type: Content-Type: application/vscode-jsonrpc\r"},
      {"charset in upper case",
       {"Content-Type: text/plain; charset=UTF-8\r\n"},
       {},
       "unsupported content type: Content-Type: text/plain; charset=UTF-8\r"},
      {"content type but no length",
       {std::string(kType) + "\r\n{}"},
       {},
       std::string("missing required header: headers=[") + kType + "\r\n]"},
      {"header names in any case, with or without a space",
       {"content-length: 2\r\nCONTENT-TYPE: application/vscode-jsonrpc; "
        "charset=utf-8\r\n\r\n{}Content-length:2\r\n\r\n[]"},
       {"{}", "[]"},
       kEnd},
      {"duplicate length",
       {"Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}"},
       {},
       "unexpected header found: line=[Content-Length: 2\r] "
       "headers=[Content-Length: 2\r\nContent-Length: 2\r\n]"},
      {"duplicate content type",
       {std::string(kType) + kType},
       {},
       "unexpected header found: line=[" +
           std::string(kType, sizeof(kType) - 2) + "] headers=[" + kType +
           kType + "]"},
      {"zero length",
       {"Content-Length: 0\r\n\r\n"},
       {},
       "failed to parse content length header: [Content-Length: 0\r]"},
      {"negative length",
       {"Content-Length: -5\r\n\r\n"},
       {},
       "failed to parse content length header: [Content-Length: -5\r]"},
      {"non-numeric length",
       {"Content-Length: 12a\r\n\r\n"},
       {},
       "failed to parse content length header: [Content-Length: 12a\r]"},
      {"empty length",
       {"Content-Length: \r\n\r\n"},
       {},
       "failed to parse content length header: [Content-Length: \r]"},
      {"length beyond 64 bits",
       {"Content-Length: 99999999999999999999\r\n\r\n"},
       {},
       "failed to parse content length header: "
       "[Content-Length: 99999999999999999999\r]"},
      {"length above the limit",
       {"Content-Length: 9000000000000000000\r\n\r\n{}"},
       {},
       "content length 9000000000000000000 exceeds the limit of 67108864 "
       "bytes: [Content-Length: 9000000000000000000\r]"},
      {"endless blank lines",
       {std::string(70000, '\n')},
       {},
       "header block longer than 65536 bytes: [...]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeInput input(c.chunks);
    for (const std::string& expected : c.messages) {
      json message;
      // ASSERT ends the whole test, remaining cases included, because the reads that follow a
      // failed one would mean nothing.
      ASSERT_NO_THROW(Read(message, input.stream()));
      EXPECT_EQ(message, json::parse(expected));
    }
    // A recognisable value, so that the check at the end of the loop shows that the failed read
    // assigned nothing.
    json message = "untouched";
    if (c.then == kEnd) {
      EXPECT_THROW(Read(message, input.stream()), JsonRpcEndOfStream);
    } else {
      // The order of the handlers matters: JsonRpcEndOfStream is itself a std::runtime_error and
      // would otherwise land in the second handler.
      try {
        Read(message, input.stream());
        ADD_FAILURE() << "no error";
      } catch (const JsonRpcEndOfStream&) {
        ADD_FAILURE() << "end of stream";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), c.then);
      }
    }
    EXPECT_EQ(message, "untouched");
  }
}

TEST(ReadTest, MalformedBodyLogsAndTheStreamGoesOn) {
  LogCapture log;
  // Two frames back to back. The first body is exactly the two bytes "{x", so the second header
  // begins right behind it.
  PipeInput input({"Content-Length: 2\r\n\r\n{xContent-Length: 2\r\n\r\n{}"});
  json message = 1;
  try {
    Read(message, input.stream());
    ADD_FAILURE() << "no error";
  } catch (const JsonRpcFramingError& e) {
    EXPECT_TRUE(e.resumable());
    EXPECT_EQ(e.received(), "{x");
  }
  EXPECT_EQ(message, 1);
  // The logged headers include the blank line that ended the block; the last line feed of each
  // entry belongs to the log.
  EXPECT_EQ(log.text(),
            "error Malformed LSP headers: Content-Length: 2\r\n\r\n\n"
            "error Malformed LSP content: {x\n");
  // No recovery step comes before this read: a resumable error has to leave the stream at the
  // start of the next frame.
  Read(message, input.stream());
  EXPECT_EQ(message, json::object());
}

TEST(ReadTest, TruncatedBodyIsAnErrorThenTheEnd) {
  // Padding a short body used to make it parse: "{}" announced as 4 bytes.
  PipeInput input({"Content-Length: 4\r\n\r\n{}"});
  json message;
  // Two of the four announced bytes arrive. The failing read consumes them, so the next one finds
  // nothing and reports the orderly end.
  EXPECT_THROW(Read(message, input.stream()), std::runtime_error);
  EXPECT_THROW(Read(message, input.stream()), JsonRpcEndOfStream);
}

TEST(ReadTest, FailedStreamIsReported) {
  std::istringstream in("Content-Length: 2\r\n\r\n{}");
  // The buffer still holds a whole message. Read() takes its bytes from there and would succeed if
  // it did not look at the stream's state first.
  in.setstate(std::ios::failbit);
  json message;
  try {
    Read(message, in);
    ADD_FAILURE() << "no error";
  } catch (const JsonRpcEndOfStream&) {
    ADD_FAILURE() << "end of stream";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to read header from input stream");
  }
}

TEST(WriteMessageTest, FramesTheCompactBodyWithSortedKeys) {
  std::ostringstream out;
  // Given as b, a and written as a, b, since object keys are kept sorted. The body {"a":"x","b":1}
  // is 15 bytes long.
  WriteMessage(json{{"b", 1}, {"a", "x"}}, out);
  EXPECT_EQ(out.str(), std::string("Content-Length: 15\r\n") + kType +
                           "\r\n{\"a\":\"x\",\"b\":1}");
}

TEST(WriteMessageTest, LengthCountsBytes) {
  std::ostringstream out;
  // Two bytes for the letter, four for the emoji and two for the quotes make 8; counting
  // characters would give 4.
  WriteMessage(json("é🙂"), out);
  EXPECT_THAT(out.str(), ::testing::StartsWith("Content-Length: 8\r\n"));
}

TEST(WriteMessageTest, InvalidUtf8WritesNothing) {
  std::ostringstream out;
  // The byte FF occurs in no UTF-8 text, so dump() throws. That happens before the header goes
  // out, which keeps half a frame off the stream.
  EXPECT_THROW(WriteMessage(json("\xff"), out), json::type_error);
  EXPECT_EQ(out.str(), "");
}

TEST(WriteMessageTest, ReadsBackThroughAPipe) {
  std::ostringstream out;
  const json first = {{"jsonrpc", "2.0"}, {"method", "m"}, {"params", {1, 2}}};
  const json second = json::array({"ü", nullptr, 1.5});
  WriteMessage(first, out);
  WriteMessage(second, out);
  // Split inside the first header and inside the second body.
  const std::string wire = out.str();
  // The cuts fall after "Content-Le" and before the closing "5]", and the middle piece holds the
  // end of the first message together with the start of the second. The lengths 10, size - 12 and
  // 2 add up to the whole text.
  PipeInput input({wire.substr(0, 10), wire.substr(10, wire.size() - 12),
                   wire.substr(wire.size() - 2)});
  json message;
  Read(message, input.stream());
  EXPECT_EQ(message, first);
  Read(message, input.stream());
  EXPECT_EQ(message, second);
}

// The expected texts show two easily missed points: a result set to null is written while nullopt
// is left out, and the string id "12" is answered with the number 12.
TEST(EnvelopeTest, Shapes) {
  struct Case {
    std::string name;
    json envelope;
    std::string dump;
  } cases[] = {
      {"notification with null params",
       MakeNotification({.method = "m", .params = nullptr}),
       R"({"jsonrpc":"2.0","method":"m","params":null})"},
      {"notification", MakeNotification({.method = "m", .params = {{"x", 1}}}),
       R"({"jsonrpc":"2.0","method":"m","params":{"x":1}})"},
      {"response with neither",
       MakeResponse({.id = 3, .result = std::nullopt, .error = std::nullopt}),
       R"({"id":3,"jsonrpc":"2.0"})"},
      {"response with a null result",
       MakeResponse({.id = 3, .result = nullptr, .error = std::nullopt}),
       R"({"id":3,"jsonrpc":"2.0","result":null})"},
      {"response with both",
       MakeResponse(
           {.id = -1,
            .result = json::array(),
            .error =
                ResponseError{.code = 5001, .message = "no", .data = nullptr}}),
       R"({"error":{"code":5001,"data":null,"message":"no"},"id":-1,"jsonrpc":"2.0","result":[]})"},
      {"error to a string id",
       MakeError({{"id", "12"}, {"method", "m"}}, "bad", kInvalidParams),
       R"({"error":{"code":-32602,"data":null,"message":"bad"},"id":12,"jsonrpc":"2.0"})"},
      {"error data empty", json(ErrorData{}), "null"},
      {"error data", json(ErrorData{.failed_message = json{{"id", 1}}}),
       R"({"failedMessage":{"id":1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.envelope.dump(), c.dump);
  }
}

TEST(EnvelopeTest, ErrorToAMessageWithoutId) {
  LogCapture log;
  EXPECT_EQ(
      MakeError({{"method", "m"}}, "broken", kParseError).dump(),
      R"({"error":{"code":-32700,"data":null,"message":"broken"},"id":-1,"jsonrpc":"2.0"})");
  EXPECT_EQ(log.text(), "warning message does not have id\n");
  // An id of the wrong type is not treated as missing: GetId() throws, and no response with -1 is
  // made.
  EXPECT_THROW(MakeError({{"id", true}}, "x", kInternalError),
               json::type_error);
}

TEST(GetIdTest, Table) {
  struct Case {
    // The braces around one key and value build an object with a single field. The last row is a
    // bare string, which has no fields even though its text is "id".
    json message;
    std::optional<int64_t> id;
  } cases[] = {
      {{{"id", 7}}, 7},
      {{{"id", "7"}}, 7},
      {{{"id", -3}}, -3},
      {{{"id", 7.9}}, 7},
      {{{"id", " 12abc"}}, 12},
      {{{"id", 5000000000}}, 5000000000},
      {json::object(), std::nullopt},
      {json::array({1}), std::nullopt},
      {"id", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.dump());
    EXPECT_EQ(GetId(c.message), c.id);
  }
  // Strings go through std::stoi: "abc" has no leading digit, and 99999999999 is above 2147483647,
  // the largest 32-bit int. The table's number 5000000000 is above it too, yet it is read as 64
  // bits.
  EXPECT_THROW(GetId({{"id", "abc"}}), std::invalid_argument);
  EXPECT_THROW(GetId({{"id", "99999999999"}}), std::out_of_range);
  EXPECT_THROW(GetId({{"id", true}}), json::type_error);
  // Null is a present id of the wrong type, unlike a missing one, which gives nullopt.
  EXPECT_THROW(GetId({{"id", nullptr}}), json::type_error);
}

TEST(GetMethodTest, Table) {
  EXPECT_EQ(GetMethod({{"method", "initialize"}}), "initialize");
  EXPECT_EQ(GetMethod(json::object()), std::nullopt);
  // An array has no named fields, so the method counts as missing and nothing is thrown.
  EXPECT_EQ(GetMethod(json::array()), std::nullopt);
  EXPECT_THROW(GetMethod({{"method", 1}}), json::type_error);
}

TEST(DecodeTest, RequestAndNotification) {
  // get<Request>() fills a default-constructed Request through from_json(), which is why the
  // params of a message without them are null further down. The string id "5" becomes the number
  // 5.
  const auto request =
      json::parse(R"({"jsonrpc":"2.0","id":"5","method":"x","params":[1]})")
          .get<Request>();
  EXPECT_EQ(request.id, 5);
  EXPECT_EQ(request.method, "x");
  EXPECT_EQ(request.params, json::array({1}));

  const auto bare = json::parse(R"({"id":2,"method":"y"})").get<Request>();
  EXPECT_EQ(bare.id, 2);
  EXPECT_TRUE(bare.params.is_null());

  const auto notification =
      json::parse(R"({"jsonrpc":"2.0","method":"n"})").get<Notification>();
  EXPECT_EQ(notification.method, "n");
  EXPECT_TRUE(notification.params.is_null());

  // Takes up the error line that a missing required field logs.
  LogCapture log;
  try {
    (void)json::parse(R"({"id":1})").get<Request>();
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "argument missing required field [method]");
  }
  // A missing id and an unusable one both end as std::invalid_argument, the first from the field
  // check and the second from std::stoi, so callers cannot tell them apart by type.
  EXPECT_THROW((void)json::parse(R"({"method":"x"})").get<Request>(),
               std::invalid_argument);
  EXPECT_THROW((void)json::parse(R"({"id":"x","method":"x"})").get<Request>(),
               std::invalid_argument);
}

}  // namespace
}  // namespace torvy::cli::lsp

namespace torvy::cli::lsp {
namespace {

TEST(ReadTest, ABodyThatIsNotUtf8IsReportedEscaped) {
  LogCapture log;
  // FF belongs to no UTF-8 sequence, and C3 opens a two-byte one that the following quote cannot
  // complete. The body is 7 bytes long, counting both.
  const std::string body = "[\"a\xff\xc3\"]";
  PipeInput input({"Content-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body + "Content-Length: 2\r\n\r\n{}"});
  json message;
  try {
    Read(message, input.stream());
    ADD_FAILURE() << "no error";
  } catch (const JsonRpcFramingError& e) {
    EXPECT_TRUE(e.resumable());
    // Each bad byte has become four characters, while the text around them is unchanged.
    EXPECT_EQ(e.received(), "[\"a\\xFF\\xC3\"]");
    // Both texts can go to the editor as they are.
    EXPECT_NO_THROW(json(std::string(e.what())).dump());
    // dump() refuses strings that are not UTF-8, so its success shows that no raw byte was left
    // over.
    EXPECT_NO_THROW(json(e.received()).dump());
  }
  Read(message, input.stream());
  EXPECT_EQ(message, json::object());
}

TEST(EscapeInvalidUtf8Test, Table) {
  // One literal below is split in two because a hexadecimal escape takes in all hex digits that
  // follow, and "b" is one. The last three rows show that a broken sequence is escaped byte by
  // byte: "\xe2\x82" starts out valid, yet neither byte is kept.
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9 \xf0\x9f\x98\x80", "\xc3\xa9 \xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a\\xFFb"},
      // A sequence cut short, an overlong form and a surrogate.
      {"\xe2\x82", "\\xE2\\x82"},
      {"\xc0\xaf", "\\xC0\\xAF"},
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeInvalidUtf8(c.text), c.escaped);
  }
}

}  // namespace
}  // namespace torvy::cli::lsp
