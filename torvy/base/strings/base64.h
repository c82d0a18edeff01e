// A streaming base64 encoder (RFC 4648 alphabet, "=" padding) for short
// binary payloads such as digests and Basic credentials. The output is broken
// into lines of 64 characters joined by line feeds; input shorter than 48
// bytes gives a single line with no line feed.
//
// Example:
//   Base64Stream stream;
//   stream.Update("abc");
//   std::string text = stream.Finish();  // "YWJj"
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_Encode_Ctx_st;

namespace torvy::base {

class Base64Stream {
 public:
  Base64Stream();
  ~Base64Stream();
  Base64Stream(Base64Stream&&) noexcept;
  Base64Stream& operator=(Base64Stream&&) noexcept;

  // Encodes every complete block of 48 bytes pending so far into a line of
  // 64 characters and a line feed, and keeps the rest pending. The text
  // produced, possibly empty, becomes one more chunk.
  void Update(std::string_view bytes);
  void Update(std::span<const unsigned char> bytes);

  // Encodes the pending bytes without a final line feed and returns all
  // chunks joined. The stream takes no more input afterwards.
  std::string Finish();

  // The text produced so far, one entry per Update (and one for Finish when
  // bytes were pending).
  const std::vector<std::string>& chunks() const { return chunks_; }

 private:
  struct FreeContext {
    void operator()(evp_Encode_Ctx_st* context) const;
  };

  std::vector<std::string> chunks_;
  std::unique_ptr<evp_Encode_Ctx_st, FreeContext> context_;
};

}  // namespace torvy::base
