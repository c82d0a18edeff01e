// Digests of definitions: every variable-length field is fed with its length
// first, so that two different definitions never feed the same bytes (a
// name "ab" with version "c" against "a" with "bc").
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "torvy/base/blake3.h"

namespace torvy::base {

class FieldHasher {
 public:
  // A length (8 bytes, little-endian), then the bytes.
  void String(std::string_view text);
  // Fixed-width values, little-endian.
  void U8(uint8_t value) { hasher_.Update(&value, 1); }
  void U32(uint32_t value);
  void U64(uint64_t value);
  // Fixed-width raw bytes, such as another digest.
  void Raw(const void* data, size_t len) { hasher_.Update(data, len); }

  std::array<uint8_t, 16> Finish16() const;

 private:
  Blake3 hasher_;
};

// The lower-case hexadecimal text of `bytes`.
std::string HexOf(const std::array<uint8_t, 16>& bytes);

}  // namespace torvy::base
