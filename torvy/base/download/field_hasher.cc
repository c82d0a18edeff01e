/*
 * Feeds integers to the hash as bytes in a fixed order, so that a digest doesn't depend on the
 * byte order of the machine.
 */
#include "torvy/base/download/field_hasher.h"

namespace torvy::base {

void FieldHasher::String(std::string_view text) {
  U64(text.size());
  hasher_.Update(text);
}

void FieldHasher::U32(uint32_t value) {
  uint8_t bytes[4];
  // Lowest byte first: 0x01020304 is fed as 04 03 02 01.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  hasher_.Update(bytes, sizeof(bytes));
}

void FieldHasher::U64(uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  hasher_.Update(bytes, sizeof(bytes));
}

std::array<uint8_t, 16> FieldHasher::Finish16() const {
  std::array<uint8_t, 16> out;
  hasher_.Finalize(out.data(), out.size());
  return out;
}

std::string HexOf(const std::array<uint8_t, 16>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half first, so 0x3a becomes "3a".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

}  // namespace torvy::base
