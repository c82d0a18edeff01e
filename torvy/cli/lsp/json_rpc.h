// JSON-RPC 2.0 over the Language Server Protocol's base framing: reading
// and writing framed messages, the outgoing envelopes, and decoding of
// received requests and notifications. Only these functions touch the wire.
// JSON values are nlohmann's default type, whose objects are sorted maps, so
// keys are always written in ascending byte order.
//
// Example:
//
//   nlohmann::json message;
//   Read(message, std::cin);  // blocks for one whole message
//   WriteMessage(MakeResponse({.id = *GetId(message), .result = nullptr}),
//                std::cout);
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace torvy::cli::lsp {

// The largest body Read() accepts. A larger "Content-Length" is a framing
// error, raised before anything is allocated for the body.
inline constexpr size_t kMaxContentLength = size_t{64} << 20;
// The largest header block Read() accepts, blank lines before it included.
inline constexpr size_t kMaxHeaderBytes = size_t{64} << 10;

// Error codes the proxy puts into error objects.
inline constexpr int32_t kParseError = -32700;
inline constexpr int32_t kInvalidParams = -32602;
inline constexpr int32_t kMethodNotFound = -32601;
inline constexpr int32_t kInvalidRequest = -32600;
inline constexpr int32_t kInternalError = -32603;
inline constexpr int32_t kServerNotInitialized = -32002;
// The protocol's RequestFailed: a valid request the server could not serve.
inline constexpr int32_t kRequestFailed = -32803;
// A failure whose text is meant for the user.
inline constexpr int32_t kUserError = 5001;

// The orderly end of the input: the stream ended before or inside a header
// line. "input stream got closed".
class JsonRpcEndOfStream : public std::runtime_error {
 public:
  JsonRpcEndOfStream() : std::runtime_error("input stream got closed") {}
};

// A message that cannot be read: its text says why; `received()` is what
// arrived of it (the headers read so far, or the whole body), invalid UTF-8
// escaped. When `resumable()`, the frame was whole and the next message can
// still be read.
class JsonRpcFramingError : public std::runtime_error {
 public:
  JsonRpcFramingError(const std::string& what, std::string received,
                      bool resumable);
  const std::string& received() const { return received_; }
  bool resumable() const { return resumable_; }

 private:
  std::string received_;
  bool resumable_;
};

// `text` as UTF-8: every byte that is not part of a well-formed sequence
// becomes the four characters "\xNN".
std::string EscapeInvalidUtf8(std::string_view text);

struct Request {
  int64_t id = 0;
  std::string method;
  // Null when the message has none.
  nlohmann::json params;
};

struct Notification {
  std::string method;
  nlohmann::json params;
};

struct ResponseError {
  int32_t code = 0;
  std::string message;
  nlohmann::json data;
};

struct Response {
  int64_t id = 0;
  std::optional<nlohmann::json> result;
  std::optional<ResponseError> error;
};

// The data of the error object of "$torvy/log.Error".
struct ErrorData {
  // The message whose processing failed.
  std::optional<nlohmann::json> failed_message;
};

// Read()
//
// Blocks until one framed message has arrived, then replaces `message` with
// its parsed body; the body is read until its announced length is complete.
// On failure `message` is unchanged and the stream stands after the
// offending header line (header errors) or after the body (parse errors).
// Header names are matched without regard to case. Throws
// JsonRpcEndOfStream at the end of input before or inside the headers,
// JsonRpcFramingError for bad headers or a body cut short (not resumable)
// and for a body that is not JSON or not UTF-8 (resumable; logged with the
// headers), std::runtime_error for a stream error. Error texts are UTF-8.
void Read(nlohmann::json& message, std::istream& in);

// WriteMessage()
//
// Frames, writes and flushes one message: "Content-Length", the fixed
// "Content-Type", a blank line, the compact body. Throws the JSON library's
// type error, before writing anything, when a string is not UTF-8. Takes no
// lock: callers serialise writers.
void WriteMessage(const nlohmann::json& message, std::ostream& out);

// {"jsonrpc": "2.0", "method", "params"}; "params" is always written.
nlohmann::json MakeNotification(Notification&& notification);

// {"jsonrpc": "2.0", "id", and "result" and "error" when set}.
nlohmann::json MakeResponse(Response response);

// MakeError()
//
// The error response to `message`: its id, or -1 (logged as a warning) when
// it has none. Throws what GetId() throws.
nlohmann::json MakeError(const nlohmann::json& message, std::string_view text,
                         int32_t code);

// GetId()
//
// The "id" of a received message: a number (truncated toward zero) or a
// decimal string (read as std::stoi reads it); empty when the message is not
// an object or has no id. Throws the JSON library's type error for any other
// id, and std::invalid_argument or std::out_of_range for a string without a
// leading 32-bit number.
std::optional<int64_t> GetId(const nlohmann::json& message);

// GetMethod()
//
// The "method" of a received message, empty when it is not an object or has
// none. Throws the JSON library's type error when it is not a string.
std::optional<std::string> GetMethod(const nlohmann::json& message);

void to_json(nlohmann::json& j, const ResponseError& value);
void to_json(nlohmann::json& j, const ErrorData& value);
// "id" (number or decimal string) and "method" required, "params" copied.
void from_json(const nlohmann::json& j, Request& value);
void from_json(const nlohmann::json& j, Notification& value);

}  // namespace torvy::cli::lsp
