/*
 * Turns a byte stream into JSON messages and back, with a length header in front of each body.
 * Read() takes bytes straight from the stream buffer, gathers header lines until a blank one ends
 * the block, then reads the announced number of bytes and parses them. Bad headers or a short body
 * leave no known start for the next message, so those errors are not resumable; a complete body
 * that fails to parse is. The other functions build outgoing envelopes, which WriteMessage()
 * frames, and pull ids, methods and parameters out of received messages.
 */
#include "torvy/cli/lsp/json_rpc.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <istream>
#include <ostream>
#include <utility>

#include "torvy/cli/lint/results/line_index.h"
#include "torvy/cli/lsp/json_access.h"
#include "torvy/cli/lsp/log.h"

namespace torvy::cli::lsp {

using nlohmann::json;

namespace {

constexpr std::string_view kLengthPrefix = "Content-Length: ";
constexpr std::string_view kTypePrefix = "Content-Type: ";
constexpr std::string_view kLengthName = "content-length";
constexpr std::string_view kTypeName = "content-type";
constexpr std::string_view kContentType =
    "application/vscode-jsonrpc; charset=utf-8";
// The body grows by at most this much per read, and is reserved up front
// only up to kEagerReserve, so that a length announced by a peer that then
// sends little costs little memory.
constexpr size_t kBodyChunk = size_t{1} << 20;
constexpr size_t kEagerReserve = size_t{16} << 20;

// Reads one line up to "\n", which is consumed and not kept. `budget` is
// what the header block may still take.
void ReadHeaderLine(std::streambuf& buf, std::string& line, size_t budget) {
  line.clear();
  for (;;) {
    int c;
    try {
      // sbumpc() gives a byte as a non-negative int, so a 0xFF byte is not mistaken for the end of
      // the stream.
      c = buf.sbumpc();
    } catch (const std::exception&) {
      throw std::runtime_error("failed to read header from input stream");
    }
    if (c == std::char_traits<char>::eof()) throw JsonRpcEndOfStream();
    // The line feed counts too: endless blank lines must not grow the block.
    if (line.size() + 1 >= budget) {
      // Refusing here keeps the block strictly below kMaxHeaderBytes, so the budget Read()
      // computes stays at least 1 and its subtraction cannot wrap. With 65535 bytes taken the
      // budget is 1, and even an empty line is refused.
      throw JsonRpcFramingError(
          fmt::format("header block longer than {} bytes: [{}...]",
                      kMaxHeaderBytes, std::string_view(line).substr(0, 80)),
          line.substr(0, 80), false);
    }
    if (c == '\n') return;
    line.push_back(static_cast<char>(c));
  }
}

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

// A decimal number between optional ASCII whitespace, with at most one sign.
bool ParseInt64(std::string_view text, int64_t& value) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  // std::from_chars() takes a minus but no plus, so one plus is removed here. "+-5" would then
  // read as -5, which is why a minus behind it is refused.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return false;
  }
  const char* end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, value);
  // Both conditions matter: "12a" converts to 12 but stops short of the end, and a number beyond
  // 64 bits comes back as an error.
  return error == std::errc() && rest == end;
}

// Whether `line` is the header `name` (lower case), ignoring the name's
// case; `value` is what follows the colon.
bool MatchHeader(std::string_view line, std::string_view name,
                 std::string_view& value) {
  // The size check comes first so that the colon's index lies inside the line. The colon must
  // follow the name directly: "Content-Length : 2" does not match.
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  value = line.substr(name.size() + 1);
  return true;
}

size_t ParseContentLength(const std::string& line, std::string_view value,
                          const std::string& headers) {
  // A bare line feed ends the line too; only a carriage return is dropped.
  if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
  int64_t length = 0;
  // Zero and negative values stop here, so the unsigned cast in the limit check below never sees a
  // negative number.
  if (!ParseInt64(value, length) || length <= 0) {
    throw JsonRpcFramingError(
        fmt::format("failed to parse content length header: [{}]", line),
        headers, false);
  }
  if (static_cast<uint64_t>(length) > kMaxContentLength) {
    throw JsonRpcFramingError(
        fmt::format("content length {} exceeds the limit of {} bytes: [{}]",
                    length, kMaxContentLength, line),
        headers, false);
  }
  return static_cast<size_t>(length);
}

// Reads until `length` bytes have arrived, across as many reads as needed.
std::string ReadBody(std::streambuf& buf, size_t length) {
  std::string body;
  body.reserve(std::min(length, kEagerReserve));
  size_t received = 0;
  while (received < length) {
    const size_t chunk = std::min(length - received, kBodyChunk);
    // Grows just before the read that fills it: a body of 2.5 MiB is taken in steps of 1, 1 and
    // 0.5 MiB.
    body.resize(received + chunk);
    std::streamsize count;
    try {
      count = buf.sgetn(body.data() + received,
                        static_cast<std::streamsize>(chunk));
    } catch (const std::exception&) {
      throw std::runtime_error("failed to read message body from input stream");
    }
    received += static_cast<size_t>(std::max<std::streamsize>(count, 0));
    if (static_cast<size_t>(count) < chunk) break;
  }
  if (received < length) {
    // Drops the zero bytes that the last resize() added beyond what arrived, so the error carries
    // only received data.
    body.resize(received);
    throw JsonRpcFramingError(
        fmt::format("input stream got closed inside a message body: {} of {} "
                    "bytes read",
                    received, length),
        std::move(body), false);
  }
  return body;
}

}  // namespace

// Both texts are escaped so that they can be put into an outgoing message: dump() throws on a
// string that is not UTF-8.
JsonRpcFramingError::JsonRpcFramingError(const std::string& what,
                                         std::string received, bool resumable)
    : std::runtime_error(EscapeInvalidUtf8(what)),
      received_(EscapeInvalidUtf8(received)),
      resumable_(resumable) {}

// Well-formed characters are copied and stray bytes written in hexadecimal: "a" followed by the
// byte FF gives the five characters a\xFF. Backslashes already in the text are left alone, so the
// input cannot always be recovered from the result.
std::string EscapeInvalidUtf8(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  while (!text.empty()) {
    const size_t length = lint::Utf8CharLength(text, 0);
    // A byte of no well-formed sequence counts as one of its own.
    if (length == 1 && static_cast<unsigned char>(text[0]) >= 0x80) {
      escaped += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
    } else {
      escaped.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return escaped;
}

void Read(json& message, std::istream& in) {
  std::streambuf* buf = in.rdbuf();
  // The state is checked by hand because the reads below go to the buffer, which knows nothing of
  // failbit. They do not set eofbit either, so a further call after the end of input looks at the
  // buffer again.
  if (buf == nullptr || in.fail()) {
    throw std::runtime_error("failed to read header from input stream");
  }
  std::optional<size_t> length;
  bool content_type = false;
  std::string headers;
  std::string line;
  for (;;) {
    ReadHeaderLine(*buf, line, kMaxHeaderBytes - headers.size());
    // Kept as received, carriage returns included, for error messages.
    headers += line;
    headers += '\n';
    std::string_view value;
    // Each of the two headers is accepted once. A repeated one fails the first half of its
    // condition, falls through to the last branch and is refused as unexpected.
    if (!length && MatchHeader(line, kLengthName, value)) {
      length = ParseContentLength(line, value, headers);
    } else if (!content_type && MatchHeader(line, kTypeName, value)) {
      // Looks for the lower-case text anywhere in the line, so "charset=UTF-8" is refused.
      if (line.find("charset=utf-8") == std::string::npos) {
        throw JsonRpcFramingError(
            fmt::format("unsupported content type: {}", line), headers, false);
      }
      content_type = true;
    } else if (line.empty() || line == "\r") {
      // With no header seen yet the blank line is skipped, but it stays in `headers` and counts
      // toward the block's limit.
      if (length) break;
      if (content_type) {
        throw JsonRpcFramingError(
            fmt::format("missing required header: headers=[{}]", headers),
            headers, false);
      }
      // Blank lines before a message are skipped.
    } else {
      throw JsonRpcFramingError(
          fmt::format("unexpected header found: line=[{}] headers=[{}]", line,
                      headers),
          headers, false);
    }
  }
  std::string body = ReadBody(*buf, *length);
  json parsed;
  try {
    parsed = json::parse(body);
  } catch (const json::parse_error& e) {
    LSP_LOG(err, "Malformed LSP headers: {}", headers);
    LSP_LOG(err, "Malformed LSP content: {}", EscapeInvalidUtf8(body));
    // The whole body has been consumed, so the next byte starts the next frame; that is what makes
    // this error resumable.
    throw JsonRpcFramingError(e.what(), std::move(body), true);
  }
  // Assigned last, so that an earlier exception leaves the caller's message as it was.
  message = std::move(parsed);
}

void WriteMessage(const json& message, std::ostream& out) {
  // size() counts the bytes of the UTF-8 text, as the header requires: json("é") is sent with
  // length 4, two for the letter and two for the quotes.
  const std::string body = message.dump();
  const std::string header =
      fmt::format("{}{}\r\n{}{}\r\n\r\n", kLengthPrefix, body.size(),
                  kTypePrefix, kContentType);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  out.flush();
}

json MakeNotification(Notification&& notification) {
  return json{{"jsonrpc", "2.0"},
              {"method", std::move(notification.method)},
              {"params", std::move(notification.params)}};
}

json MakeResponse(Response response) {
  json envelope = {{"id", response.id}, {"jsonrpc", "2.0"}};
  // Tests whether the optional is set, not what it holds: a JSON null is written as "result":null,
  // while nullopt leaves the key out.
  if (response.result) envelope["result"] = std::move(*response.result);
  if (response.error) envelope["error"] = *response.error;
  return envelope;
}

json MakeError(const json& message, std::string_view text, int32_t code) {
  // An "id" that is present but null or a boolean makes GetId() throw; only an absent one falls
  // back to -1.
  std::optional<int64_t> id = GetId(message);
  if (!id) {
    LSP_LOG(warn, "message does not have id");
    id = -1;
  }
  return MakeResponse(
      {.id = *id,
       .result = std::nullopt,
       .error = ResponseError{
           .code = code, .message = std::string(text), .data = nullptr}});
}

std::optional<int64_t> GetId(const json& message) {
  const json* id = detail::Find(message, "id");
  if (id == nullptr) return std::nullopt;
  try {
    // Takes integers and floating-point numbers. 5000000000 works as a number, but as a string it
    // is too large for the 32-bit int of std::stoi, which throws std::out_of_range.
    return id->get<int64_t>();
  } catch (const json::type_error&) {
    // An id that is neither number nor string raises a second type error here, and that one
    // reaches the caller.
    return std::stoi(id->get<std::string>());
  }
}

std::optional<std::string> GetMethod(const json& message) {
  const json* method = detail::Find(message, "method");
  if (method == nullptr) return std::nullopt;
  return method->get<std::string>();
}

void to_json(json& j, const ResponseError& value) {
  j = json{
      {"code", value.code}, {"message", value.message}, {"data", value.data}};
}

void to_json(json& j, const ErrorData& value) {
  if (value.failed_message) {
    j = json{{"failedMessage", *value.failed_message}};
  } else {
    j = nullptr;
  }
}

// The id is decoded before the method, so a message lacking both is reported for its id. Missing
// "params" leaves value.params as it was, which is null in a fresh Request but old data in a
// reused one.
void from_json(const json& j, Request& value) {
  GetRequiredConvert(j, "id", value.id, [](const std::string& text) {
    return static_cast<int64_t>(std::stoi(text));
  });
  GetRequired(j, "method", value.method);
  if (const json* params = detail::Find(j, "params")) value.params = *params;
}

void from_json(const json& j, Notification& value) {
  GetRequired(j, "method", value.method);
  if (const json* params = detail::Find(j, "params")) value.params = *params;
}

}  // namespace torvy::cli::lsp
