// BLAKE3 hashing, fed incrementally. Used to key caches on file and text
// contents, so large inputs take a multi-chunk SIMD path.
#ifndef TORVY_BASE_BLAKE3_H_
#define TORVY_BASE_BLAKE3_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace torvy::base {

class Blake3 {
 public:
  Blake3();

  void Update(std::string_view data);
  void Update(const void* data, size_t len);

  // Writes `len` bytes of output (any length). The state is left untouched,
  // so more Update calls may follow.
  void Finalize(uint8_t* out, size_t len) const;

  // Lower-case hexadecimal of the first `len` output bytes.
  std::string HexDigest(size_t len = 32) const;

 private:
  static constexpr size_t kMaxDepth = 54;  // 2^54 chunks of 1 KiB = 2^64 bytes
  using Cv = std::array<uint32_t, 8>;
  struct Kernels;  // code paths for this processor

  size_t ChunkBytes() const { return blocks_done_ * 64u + block_len_; }
  void ChunkUpdate(const Kernels& k, const uint8_t* in, size_t len);
  void PushSubtree(const Kernels& k, const Cv& cv, size_t chunks);

  Cv chunk_cv_;
  uint64_t chunk_counter_ = 0;
  std::array<uint8_t, 64> block_{};
  uint8_t block_len_ = 0;
  uint8_t blocks_done_ = 0;
  uint8_t stack_len_ = 0;
  std::array<Cv, kMaxDepth> stack_;
};

// Hex of the first `len` bytes of the hash of `data`.
std::string Blake3Hex(std::string_view data, size_t len = 16);

// Same for a file's contents. Throws std::runtime_error naming the path and
// the system error when the file cannot be read.
std::string Blake3HexOfFile(const std::string& path, size_t len = 16);

}  // namespace torvy::base

#endif  // TORVY_BASE_BLAKE3_H_
