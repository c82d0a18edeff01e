#include "torvy/base/strings/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <new>

#include "torvy/base/exceptions.h"

namespace torvy::base {

namespace {

constexpr size_t kBlockBytes = 48;     // input bytes per output line
constexpr size_t kLineChars = 64 + 1;  // with its line feed
// Keeps each encoder call far below its int limits.
constexpr size_t kMaxCallBytes = kBlockBytes * (1 << 20);

}  // namespace

void Base64Stream::FreeContext::operator()(evp_Encode_Ctx_st* context) const {
  EVP_ENCODE_CTX_free(context);
}

Base64Stream::Base64Stream() : context_(EVP_ENCODE_CTX_new()) {
  if (context_ == nullptr) throw std::bad_alloc();
  EVP_EncodeInit(context_.get());
}

Base64Stream::~Base64Stream() = default;
Base64Stream::Base64Stream(Base64Stream&&) noexcept = default;
Base64Stream& Base64Stream::operator=(Base64Stream&&) noexcept = default;

void Base64Stream::Update(std::string_view bytes) {
  Update(std::span(reinterpret_cast<const unsigned char*>(bytes.data()),
                   bytes.size()));
}

void Base64Stream::Update(std::span<const unsigned char> bytes) {
  PRECONDITION(context_ != nullptr);
  std::string chunk;
  while (!bytes.empty()) {
    const size_t take = std::min(bytes.size(), kMaxCallBytes);
    // Pending bytes add at most one line; the encoder writes a NUL after it.
    const size_t start = chunk.size();
    chunk.resize(start + (take / kBlockBytes + 1) * kLineChars + 1);
    int written = 0;
    if (EVP_EncodeUpdate(context_.get(),
                         reinterpret_cast<unsigned char*>(chunk.data() + start),
                         &written, bytes.data(), static_cast<int>(take)) != 1) {
      throw std::runtime_error("base64 encoding failed");
    }
    chunk.resize(start + static_cast<size_t>(written));
    bytes = bytes.subspan(take);
  }
  chunks_.push_back(std::move(chunk));
}

std::string Base64Stream::Finish() {
  PRECONDITION(context_ != nullptr);
  // At most one partial line, its line feed and a NUL.
  unsigned char last[kLineChars + 1];
  int written = 0;
  EVP_EncodeFinal(context_.get(), last, &written);
  context_.reset();
  if (written > 0) {
    std::string chunk(reinterpret_cast<const char*>(last),
                      static_cast<size_t>(written));
    if (chunk.back() == '\n') chunk.pop_back();
    chunks_.push_back(std::move(chunk));
  }
  std::string result;
  for (const std::string& chunk : chunks_) result += chunk;
  return result;
}

}  // namespace torvy::base
