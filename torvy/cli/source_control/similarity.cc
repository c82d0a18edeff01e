/*
 * Content is reduced to a list of hashed spans, and two such lists are then compared without the
 * content itself. MakeSpanSignature() cuts, hashes, sorts and merges the spans. SimilarityScore()
 * walks two results side by side, which works only because both are in hash order with each hash
 * listed once.
 */
#include "torvy/cli/source_control/similarity.h"

#include <algorithm>
#include <cstring>

namespace torvy::cli::source_control {
namespace {

// git's span hash modulus: a prime below 2^17.
constexpr uint32_t kSpanHashBase = 107927;
constexpr uint32_t kMaxSpan = 64;
// git decides "binary" by a NUL among the first 8000 bytes.
constexpr size_t kBinaryProbe = 8000;

bool LooksBinary(std::string_view content) {
  return std::memchr(content.data(), '\0',
                     std::min(content.size(), kBinaryProbe)) != nullptr;
}

}  // namespace

SpanSignature MakeSpanSignature(std::string_view content) {
  SpanSignature signature;
  signature.size = content.size();
  const bool text = !LooksBinary(content);
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  uint32_t accum1 = 0;
  uint32_t accum2 = 0;
  uint32_t length = 0;
  auto close_span = [&] {
    spans.emplace_back((accum1 + accum2 * 0x61) % kSpanHashBase, length);
    length = 0;
    accum1 = accum2 = 0;
  };
  for (size_t i = 0; i < content.size(); ++i) {
    const auto c = static_cast<unsigned char>(content[i]);
    if (text && c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') {
      continue;
    }
    // The two halves turn as one 64-bit value by 7 bits; `old1` keeps the bits that the next step
    // overwrites.
    const uint32_t old1 = accum1;
    accum1 = (accum1 << 7) ^ (accum2 >> 25);
    accum2 = (accum2 << 7) ^ (old1 >> 25);
    accum1 += c;
    // The byte is counted first, so a newline belongs to the span it ends: 200 letters and a
    // newline give spans of 64, 64, 64 and 9 bytes.
    if (++length < kMaxSpan && c != '\n') continue;
    close_span();
  }
  if (length > 0) close_span();
  std::sort(spans.begin(), spans.end());
  for (const auto& [hash, bytes] : spans) {
    if (!signature.spans.empty() && signature.spans.back().first == hash) {
      signature.spans.back().second += bytes;
    } else {
      signature.spans.emplace_back(hash, bytes);
    }
  }
  return signature;
}

int SimilarityScore(const SpanSignature& a, const SpanSignature& b,
                    int minimum) {
  const uint64_t larger = std::max(a.size, b.size);
  const uint64_t smaller = std::min(a.size, b.size);
  if (larger == 0) return 0;
  // Sizes 22 and 7 with a minimum of 50 give 1100 < 1500, so 0.
  if (larger * static_cast<uint64_t>(100 - minimum) <
      (larger - smaller) * 100) {
    return 0;
  }
  uint64_t shared = 0;
  auto x = a.spans.begin();
  auto y = b.spans.begin();
  while (x != a.spans.end() && y != b.spans.end()) {
    if (x->first < y->first) {
      ++x;
    } else if (y->first < x->first) {
      ++y;
    } else {
      // Three copies of a 5-byte line against one copy share 5 bytes, not 15.
      shared += std::min(x->second, y->second);
      ++x;
      ++y;
    }
  }
  return static_cast<int>(shared * 100 / larger);
}

}  // namespace torvy::cli::source_control
