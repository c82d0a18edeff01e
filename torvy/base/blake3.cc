/*
 * Computes BLAKE3 digests of any length, from memory or from a file, with a portable path and x86
 * vector paths that must agree bit for bit. Update cuts input into 1024-byte chunks, hashes whole
 * ones in batches and merges their chaining values (CVs) into a stack of finished subtrees. The
 * chunk that may still be the last stays open in the object, because the root is compressed with a
 * different flag. Finalize closes that chunk, folds the stack into it from right to left and
 * expands the root to the length asked for. Each public call picks its kernels once, within a
 * process-wide cap that can force a slower path.
 */
#include "torvy/base/blake3.h"

#include <fcntl.h>
#include <unistd.h>

// The vector paths are x86's; elsewhere only the portable one is built.
#if defined(__x86_64__) || defined(__i386__)
#define TORVY_BLAKE3_X86 1
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "torvy/base/internal/blake3_impl.h"

namespace torvy::base {
namespace {

// A block is the unit of one compression: sixteen 32-bit message words.
constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;
// 1024 / 64 = 16 blocks.
constexpr size_t kBlocksPerChunk = kChunkLen / kBlockLen;
// A chaining value is eight 32-bit words, so a pair of them fills one 64-byte block exactly.
// ReduceSubtree relies on that.
constexpr size_t kCvLen = 32;
// Chunks hashed per batch; their CVs live on the stack.
constexpr size_t kMaxBatchChunks = 64;
// One read holds 1024 chunks, enough for Update to work in full batches of kMaxBatchChunks.
constexpr size_t kFileReadSize = size_t{1} << 20;

// The flags are separate bits so that they can be combined: a chunk of a single block carries
// start and end together, 1 | 2 = 3, and 3 | 8 = 11 if it is also the root.
constexpr uint8_t kChunkStart = 1;
constexpr uint8_t kChunkEnd = 2;
constexpr uint8_t kParent = 4;
// Set in RootBytes alone. A subtree's chaining value must be computed without it, or it would be a
// root output instead of an input to its parent.
constexpr uint8_t kRoot = 8;

// Used twice: all eight words are the starting CV of chunks and parents, and the first four also
// fill state words 8 to 11 in each compression.
constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

using Schedule = std::array<std::array<uint8_t, 16>, 7>;

// Message word order for each round, so rounds index the block instead of
// permuting it between rounds.
constexpr Schedule MakeSchedule() {
  // Entry i names the word of the previous round's order that moves to place i. So s[1] begins
  // with 2, and s[2][0] = s[1][2] = 3.
  constexpr uint8_t kPermutation[16] = {2, 6,  3,  10, 7, 0,  4,  13,
                                        1, 11, 12, 5,  9, 14, 15, 8};
  Schedule s{};
  for (uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (size_t r = 1; r < s.size(); ++r) {
    for (size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][kPermutation[i]];
  }
  return s;
}
// Built at compile time; the scalar and vector rounds all read this one table.
constexpr Schedule kSchedule = MakeSchedule();

// Hashes `n` inputs of `blocks` whole blocks each, all starting from `key`,
// and writes each one's 32-byte chaining value to `out` in order. Input i
// gets block counter `counter + i` when `increment` is set, else `counter`.
using HashManyFn = void (*)(const uint8_t* const* inputs, size_t n,
                            size_t blocks, const uint32_t key[8],
                            uint64_t counter, bool increment, uint8_t flags,
                            uint8_t flags_start, uint8_t flags_end,
                            uint8_t* out);

// ---------------------------------------------------------------------------
// Portable code.

inline uint32_t Load32(const uint8_t* p) {
  // Assembling the word from bytes gives little-endian order on any host and needs no alignment:
  // bytes 01 02 03 04 load as 0x04030201.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}

// The inverse of Load32, so digests come out in the same byte order on any host.
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline void LoadWords(const uint8_t* p, uint32_t* words, size_t n) {
  for (size_t i = 0; i < n; ++i) words[i] = Load32(p + 4 * i);
}

inline void StoreWords(const uint32_t* words, size_t n, uint8_t* p) {
  for (size_t i = 0; i < n; ++i) Store32(p + 4 * i, words[i]);
}

// The mixing step. Additions wrap modulo 2^32, which the unsigned type guarantees; x enters in the
// first half and y in the second. The vector versions repeat this sequence of operations and
// rotation counts, so a change here must be made there too.
inline void G(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t x,
              uint32_t y) {
  a += b + x;
  d = std::rotr(d ^ a, 16);
  c += d;
  b = std::rotr(b ^ c, 12);
  a += b + y;
  d = std::rotr(d ^ a, 8);
  c += d;
  b = std::rotr(b ^ c, 7);
}

// Runs the seven rounds; v[0..7] ^ v[8..15] is then the new chaining value.
inline void Rounds(uint32_t v[16], const uint32_t cv[8], const uint32_t m[16],
                   uint64_t counter, uint32_t block_len, uint32_t flags) {
  for (size_t i = 0; i < 8; ++i) v[i] = cv[i];
  for (size_t i = 0; i < 4; ++i) v[8 + i] = kIv[i];
  // The 64-bit counter takes two state words, low half first.
  v[12] = static_cast<uint32_t>(counter);
  v[13] = static_cast<uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
#pragma GCC unroll 7
  // The first four G's work on the columns of the 4x4 state and the last four on its diagonals.
  // Within each group no two G's share a state word, which is what lets the vector paths run them
  // side by side.
  for (const auto& s : kSchedule) {
    G(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
    G(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
    G(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
    G(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
    G(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
    G(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
    G(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
    G(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
  }
}

// The cheaper form for HashManyScalar, which has no use for the upper eight output words. The old
// cv is copied into v first, so overwriting it here is fine.
void CompressInPlace(uint32_t cv[8], const uint32_t m[16], uint64_t counter,
                     uint32_t block_len, uint32_t flags) {
  uint32_t v[16];
  Rounds(v, cv, m, counter, block_len, flags);
  for (size_t i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

// Compresses one block into all 16 output words: the first 8 are the new
// chaining value, the rest extend the root's output.
using CompressFn = void (*)(const uint32_t cv[8], const uint32_t m[16],
                            uint64_t counter, uint32_t block_len,
                            uint32_t flags, uint32_t out[16]);

// Chains one block into `cv`.
void Chain(CompressFn compress, uint32_t cv[8], const uint32_t m[16],
           uint64_t counter, uint32_t block_len, uint32_t flags) {
  // The result goes through a temporary because a CompressFn writes sixteen words while cv has
  // room for eight, and because it may still read cv after its first writes to out.
  uint32_t out[16];
  compress(cv, m, counter, block_len, flags, out);
  std::copy_n(out, 8, cv);
}

// `out` must not overlap `cv`: out[i] is written before cv[i] is read for the upper half.
void CompressScalar(const uint32_t cv[8], const uint32_t m[16],
                    uint64_t counter, uint32_t block_len, uint32_t flags,
                    uint32_t out[16]) {
  uint32_t v[16];
  Rounds(v, cv, m, counter, block_len, flags);
  for (size_t i = 0; i < 8; ++i) {
    out[i] = v[i] ^ v[i + 8];
    out[i + 8] = v[i + 8] ^ cv[i];
  }
}

// Defines the result the vector kernels must reproduce, and finishes the single inputs they leave
// over. With n = 0 it writes nothing.
void HashManyScalar(const uint8_t* const* inputs, size_t n, size_t blocks,
                    const uint32_t key[8], uint64_t counter, bool increment,
                    uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                    uint8_t* out) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t cv[8];
    std::copy_n(key, 8, cv);
    // The start flag lasts for one block, since block_flags falls back to plain `flags` after the
    // first compression. When blocks is 1, start and end land on the same block.
    uint8_t block_flags = flags | flags_start;
    for (size_t b = 0; b < blocks; ++b) {
      if (b + 1 == blocks) block_flags |= flags_end;
      uint32_t m[16];
      LoadWords(inputs[i] + b * kBlockLen, m, 16);
      CompressInPlace(cv, m, counter, kBlockLen, block_flags);
      block_flags = flags;
    }
    StoreWords(cv, 8, out + i * kCvLen);
    if (increment) ++counter;
  }
}

// State word in row `row` (0 = a ... 3 = d) that G number `g` of a column
// or diagonal step works on.
template <bool kDiagonal>
constexpr int Lane(int g, int row) {
  // A diagonal step shifts row r by r places. For g = 1 the rows give words 1, 6, 11 and 12, the
  // arguments of the second diagonal G in Rounds.
  return 4 * row + (kDiagonal ? (g + row) % 4 : g);
}

// Runs a kLanes-wide kernel on fewer inputs: spare lanes repeat the last
// input and their results are dropped. One wide call beats two or more
// scalar ones.
template <size_t kLanes, typename Kernel>
void HashPadded(Kernel kernel, const uint8_t* const* inputs, size_t n,
                size_t blocks, const uint32_t key[8], uint64_t counter,
                bool increment, uint8_t flags, uint8_t flags_start,
                uint8_t flags_end, uint8_t* out) {
  // Requires 1 <= n <= kLanes: with n = 0, n - 1 would wrap and the index would run past the
  // inputs. Repeating a real pointer keeps the spare lanes reading valid memory.
  const uint8_t* padded[kLanes];
  for (size_t i = 0; i < kLanes; ++i) padded[i] = inputs[std::min(i, n - 1)];
  // The kernel writes kLanes results, more than the caller's `out` need hold, so they land here
  // and n of them are copied.
  alignas(32) uint8_t cvs[kLanes * kCvLen];
  kernel(padded, blocks, key, counter, increment, flags, flags_start, flags_end,
         cvs);
  std::memcpy(out, cvs, n * kCvLen);
}

#ifdef TORVY_BLAKE3_X86

// ---------------------------------------------------------------------------
// SSE4.1: four inputs side by side, one per 32-bit lane.

#define TORVY_SSE41 __attribute__((target("sse4.1")))

namespace sse41 {

TORVY_SSE41 inline __m128i Add(__m128i a, __m128i b) {
  return _mm_add_epi32(a, b);
}
TORVY_SSE41 inline __m128i Xor(__m128i a, __m128i b) {
  return _mm_xor_si128(a, b);
}
TORVY_SSE41 inline __m128i Set1(uint32_t x) {
  return _mm_set1_epi32(static_cast<int>(x));
}
// Rotations by 16 and 8 move whole bytes, so one shuffle does each: picking bytes 2, 3, 0, 1 of a
// word swaps its halves. Rotations by 12 and 7 do not fall on byte boundaries and need two shifts
// and an OR.
TORVY_SSE41 inline __m128i Rot16(__m128i x) {
  return _mm_shuffle_epi8(
      x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
TORVY_SSE41 inline __m128i Rot12(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
}
TORVY_SSE41 inline __m128i Rot8(__m128i x) {
  return _mm_shuffle_epi8(
      x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
TORVY_SSE41 inline __m128i Rot7(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
}

// Two G's of a column or diagonal step (G number kFirst and the next),
// interleaved operation by operation. Each G alone is one serial chain;
// pairing gives the core independent work, while four at once spill.
template <bool kDiagonal, int kFirst>
TORVY_SSE41 inline void GPair(__m128i v[16], const __m128i m[16],
                              const uint8_t* s) {
  // Row 0 is not shifted in either kind of step, so the a word's index is just the G number. Both
  // index sets are compile-time constants.
  constexpr int a0 = kFirst, b0 = Lane<kDiagonal>(kFirst, 1),
                c0 = Lane<kDiagonal>(kFirst, 2),
                d0 = Lane<kDiagonal>(kFirst, 3);
  constexpr int a1 = kFirst + 1, b1 = Lane<kDiagonal>(kFirst + 1, 1),
                c1 = Lane<kDiagonal>(kFirst + 1, 2),
                d1 = Lane<kDiagonal>(kFirst + 1, 3);
  // G number g takes schedule entries 2g and 2g + 1, the first here and the second in the later
  // half. The diagonal step gets `s` already moved on by 8.
  v[a0] = Add(Add(v[a0], v[b0]), m[s[2 * a0]]);
  v[a1] = Add(Add(v[a1], v[b1]), m[s[2 * a1]]);
  v[d0] = Rot16(Xor(v[d0], v[a0]));
  v[d1] = Rot16(Xor(v[d1], v[a1]));
  v[c0] = Add(v[c0], v[d0]);
  v[c1] = Add(v[c1], v[d1]);
  v[b0] = Rot12(Xor(v[b0], v[c0]));
  v[b1] = Rot12(Xor(v[b1], v[c1]));
  v[a0] = Add(Add(v[a0], v[b0]), m[s[2 * a0 + 1]]);
  v[a1] = Add(Add(v[a1], v[b1]), m[s[2 * a1 + 1]]);
  v[d0] = Rot8(Xor(v[d0], v[a0]));
  v[d1] = Rot8(Xor(v[d1], v[a1]));
  v[c0] = Add(v[c0], v[d0]);
  v[c1] = Add(v[c1], v[d1]);
  v[b0] = Rot7(Xor(v[b0], v[c0]));
  v[b1] = Rot7(Xor(v[b1], v[c1]));
}

// One round; `s` is its message schedule.
TORVY_SSE41 inline void Round(__m128i v[16], const __m128i m[16],
                              const uint8_t* s) {
  // Both column pairs must finish before the diagonal pairs start, as each diagonal reads words
  // from four different columns. The order of two pairs within a step does not matter.
  GPair<false, 0>(v, m, s);
  GPair<false, 2>(v, m, s);
  GPair<true, 0>(v, m, s + 8);
  GPair<true, 2>(v, m, s + 8);
}

// Turns four rows of four words into four columns.
TORVY_SSE41 inline void Transpose(__m128i& r0, __m128i& r1, __m128i& r2,
                                  __m128i& r3) {
  // Interleaving words pairs up rows: t0 holds r0[0], r1[0], r0[1], r1[1]. Joining the 64-bit
  // halves of t0 and t2 then gives r0[0], r1[0], r2[0], r3[0], the first column.
  __m128i t0 = _mm_unpacklo_epi32(r0, r1);
  __m128i t1 = _mm_unpackhi_epi32(r0, r1);
  __m128i t2 = _mm_unpacklo_epi32(r2, r3);
  __m128i t3 = _mm_unpackhi_epi32(r2, r3);
  r0 = _mm_unpacklo_epi64(t0, t2);
  r1 = _mm_unpackhi_epi64(t0, t2);
  r2 = _mm_unpacklo_epi64(t1, t3);
  r3 = _mm_unpackhi_epi64(t1, t3);
}

TORVY_SSE41 inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Hashes four equally long inputs at once. State is held by word: h[i] and v[i] contain word i of
// all four inputs, so the code reads like the scalar version with a vector in place of each word.
TORVY_SSE41 void Hash4(const uint8_t* const* in, size_t blocks,
                       const uint32_t key[8], uint64_t counter, bool increment,
                       uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                       uint8_t* out) {
  __m128i h[8];
  for (size_t i = 0; i < 8; ++i) h[i] = Set1(key[i]);
  alignas(16) uint32_t lo[4], hi[4];
  for (size_t i = 0; i < 4; ++i) {
    // The sum is formed in 64 bits before it is split, so a carry reaches the high word: counter
    // 0xFFFFFFFF with i = 1 gives lo 0 and hi 1.
    uint64_t c = counter + (increment ? i : 0);
    lo[i] = static_cast<uint32_t>(c);
    hi[i] = static_cast<uint32_t>(c >> 32);
  }
  const __m128i counter_lo = _mm_load_si128(reinterpret_cast<__m128i*>(lo));
  const __m128i counter_hi = _mm_load_si128(reinterpret_cast<__m128i*>(hi));
  uint8_t block_flags = flags | flags_start;
  for (size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    const size_t off = b * kBlockLen;
    __m128i m[16];
    // Each pass loads 16 bytes from all four inputs and transposes them, after which m[4q + j]
    // holds message word 4q + j of every input.
    for (size_t q = 0; q < 4; ++q) {
      for (size_t i = 0; i < 4; ++i) m[4 * q + i] = Load(in[i] + off + 16 * q);
      Transpose(m[4 * q], m[4 * q + 1], m[4 * q + 2], m[4 * q + 3]);
    }
    __m128i v[16];
    for (size_t i = 0; i < 8; ++i) v[i] = h[i];
    for (size_t i = 0; i < 4; ++i) v[8 + i] = Set1(kIv[i]);
    v[12] = counter_lo;
    v[13] = counter_hi;
    v[14] = Set1(kBlockLen);
    v[15] = Set1(block_flags);
#pragma GCC unroll 7
    for (const auto& s : kSchedule) Round(v, m, s.data());
    for (size_t i = 0; i < 8; ++i) h[i] = Xor(v[i], v[i + 8]);
    block_flags = flags;
  }
  // Turns the by-word layout back into one CV per input. The first transpose gives words 0 to 3 of
  // each CV and the second words 4 to 7, so a CV is stored in two halves.
  Transpose(h[0], h[1], h[2], h[3]);
  Transpose(h[4], h[5], h[6], h[7]);
  for (size_t i = 0; i < 4; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * kCvLen), h[i]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * kCvLen + 16),
                     h[4 + i]);
  }
}

// One block with the state's four rows in four registers: the column step
// runs its four G's side by side, and rotating rows 1-3 lines the
// diagonals up as columns. Single blocks have no other parallelism.
TORVY_SSE41 inline void RowG(__m128i& a, __m128i& b, __m128i& c, __m128i& d,
                             __m128i x, __m128i y) {
  // The message word goes in first: `b` is the last value ready.
  a = Add(Add(a, x), b);
  d = Rot16(Xor(d, a));
  c = Add(c, d);
  b = Rot12(Xor(b, c));
  a = Add(Add(a, y), b);
  d = Rot8(Xor(d, a));
  c = Add(c, d);
  b = Rot7(Xor(b, c));
}

// Collects one message word for each of the four G's that RowG runs together.
TORVY_SSE41 inline __m128i Gather(const uint32_t m[16], int i0, int i1, int i2,
                                  int i3) {
  return _mm_setr_epi32(static_cast<int>(m[i0]), static_cast<int>(m[i1]),
                        static_cast<int>(m[i2]), static_cast<int>(m[i3]));
}

TORVY_SSE41 inline void Store(uint32_t* out, __m128i x) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
}

TORVY_SSE41 void Compress(const uint32_t cv[8], const uint32_t m[16],
                          uint64_t counter, uint32_t block_len, uint32_t flags,
                          uint32_t out[16]) {
  // Kept apart from the working rows because the upper half of the output is XORed with the
  // original cv.
  const __m128i cv_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  const __m128i cv_hi =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  __m128i r0 = cv_lo;
  __m128i r1 = cv_hi;
  __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kIv));
  // The casts keep the low 32 bits, so the counter is split into its low and high words as in
  // Rounds.
  __m128i r3 =
      _mm_setr_epi32(static_cast<int>(counter), static_cast<int>(counter >> 32),
                     static_cast<int>(block_len), static_cast<int>(flags));
#pragma GCC unroll 7
  for (const auto& s : kSchedule) {
    // Even schedule entries are the x words of the four G's and odd ones the y words.
    RowG(r0, r1, r2, r3, Gather(m, s[0], s[2], s[4], s[6]),
         Gather(m, s[1], s[3], s[5], s[7]));
    // Rows 1, 2 and 3 rotate left by one, two and three places. Lane 0 then holds words 0, 5, 10
    // and 15, the first diagonal.
    r1 = _mm_shuffle_epi32(r1, _MM_SHUFFLE(0, 3, 2, 1));
    r2 = _mm_shuffle_epi32(r2, _MM_SHUFFLE(1, 0, 3, 2));
    r3 = _mm_shuffle_epi32(r3, _MM_SHUFFLE(2, 1, 0, 3));
    RowG(r0, r1, r2, r3, Gather(m, s[8], s[10], s[12], s[14]),
         Gather(m, s[9], s[11], s[13], s[15]));
    // Undoes the rotation, so that the next round's column step, or the output after the last
    // round, finds the words in their own columns.
    r1 = _mm_shuffle_epi32(r1, _MM_SHUFFLE(2, 1, 0, 3));
    r2 = _mm_shuffle_epi32(r2, _MM_SHUFFLE(1, 0, 3, 2));
    r3 = _mm_shuffle_epi32(r3, _MM_SHUFFLE(0, 3, 2, 1));
  }
  Store(out, Xor(r0, r2));
  Store(out + 4, Xor(r1, r3));
  Store(out + 8, Xor(r2, cv_lo));
  Store(out + 12, Xor(r3, cv_hi));
}

}  // namespace sse41

// Takes inputs four at a time, then deals with the rest. It must match HashManyScalar for any n,
// since callers choose between them freely.
void HashManySse41(const uint8_t* const* inputs, size_t n, size_t blocks,
                   const uint32_t key[8], uint64_t counter, bool increment,
                   uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                   uint8_t* out) {
  for (; n >= 4; n -= 4, inputs += 4, out += 4 * kCvLen) {
    sse41::Hash4(inputs, blocks, key, counter, increment, flags, flags_start,
                 flags_end, out);
    // Keeps the counter in step with the inputs already consumed; the tail below continues from
    // it.
    if (increment) counter += 4;
  }
  // Two or three left-over inputs go through the padded kernel. One goes to the scalar code, and
  // so does none, which HashPadded could not handle.
  if (n >= 2) {
    HashPadded<4>(sse41::Hash4, inputs, n, blocks, key, counter, increment,
                  flags, flags_start, flags_end, out);
  } else {
    HashManyScalar(inputs, n, blocks, key, counter, increment, flags,
                   flags_start, flags_end, out);
  }
}

// ---------------------------------------------------------------------------
// AVX2: eight inputs side by side.

#define TORVY_AVX2 __attribute__((target("avx2")))

namespace avx2 {

TORVY_AVX2 inline __m256i Add(__m256i a, __m256i b) {
  return _mm256_add_epi32(a, b);
}
TORVY_AVX2 inline __m256i Xor(__m256i a, __m256i b) {
  return _mm256_xor_si256(a, b);
}
TORVY_AVX2 inline __m256i Set1(uint32_t x) {
  return _mm256_set1_epi32(static_cast<int>(x));
}
// The byte shuffle works on each 128-bit half separately, so the index pattern is written out
// twice.
TORVY_AVX2 inline __m256i Rot16(__m256i x) {
  return _mm256_shuffle_epi8(
      x,
      _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2,
                       3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
TORVY_AVX2 inline __m256i Rot12(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
TORVY_AVX2 inline __m256i Rot8(__m256i x) {
  return _mm256_shuffle_epi8(
      x,
      _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1,
                       2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
TORVY_AVX2 inline __m256i Rot7(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

// Two G's of a column or diagonal step (G number kFirst and the next),
// interleaved operation by operation. Each G alone is one serial chain;
// pairing gives the core independent work, while four at once spill.
template <bool kDiagonal, int kFirst>
TORVY_AVX2 inline void GPair(__m256i v[16], const __m256i m[16],
                             const uint8_t* s) {
  // Same index scheme as the SSE4.1 version: Lane finds the b, c and d words, and the a word's
  // index is the G number.
  constexpr int a0 = kFirst, b0 = Lane<kDiagonal>(kFirst, 1),
                c0 = Lane<kDiagonal>(kFirst, 2),
                d0 = Lane<kDiagonal>(kFirst, 3);
  constexpr int a1 = kFirst + 1, b1 = Lane<kDiagonal>(kFirst + 1, 1),
                c1 = Lane<kDiagonal>(kFirst + 1, 2),
                d1 = Lane<kDiagonal>(kFirst + 1, 3);
  v[a0] = Add(Add(v[a0], v[b0]), m[s[2 * a0]]);
  v[a1] = Add(Add(v[a1], v[b1]), m[s[2 * a1]]);
  v[d0] = Rot16(Xor(v[d0], v[a0]));
  v[d1] = Rot16(Xor(v[d1], v[a1]));
  v[c0] = Add(v[c0], v[d0]);
  v[c1] = Add(v[c1], v[d1]);
  v[b0] = Rot12(Xor(v[b0], v[c0]));
  v[b1] = Rot12(Xor(v[b1], v[c1]));
  v[a0] = Add(Add(v[a0], v[b0]), m[s[2 * a0 + 1]]);
  v[a1] = Add(Add(v[a1], v[b1]), m[s[2 * a1 + 1]]);
  v[d0] = Rot8(Xor(v[d0], v[a0]));
  v[d1] = Rot8(Xor(v[d1], v[a1]));
  v[c0] = Add(v[c0], v[d0]);
  v[c1] = Add(v[c1], v[d1]);
  v[b0] = Rot7(Xor(v[b0], v[c0]));
  v[b1] = Rot7(Xor(v[b1], v[c1]));
}

// One round; `s` is its message schedule.
TORVY_AVX2 inline void Round(__m256i v[16], const __m256i m[16],
                             const uint8_t* s) {
  GPair<false, 0>(v, m, s);
  GPair<false, 2>(v, m, s);
  GPair<true, 0>(v, m, s + 8);
  GPair<true, 2>(v, m, s + 8);
}

// Turns eight rows of eight words into eight columns.
TORVY_AVX2 inline void Transpose(__m256i r[8]) {
  // The unpack instructions stay within 128-bit halves, so after two stages u0 holds column 0 of
  // rows 0 to 3 in its low half and column 4 in its high half.
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  // 0x20 joins the low halves of its two operands and 0x31 the high halves. Hence r[0] becomes
  // column 0 of all eight rows, and r[4] column 4 from the same pair u0 and u4.
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

TORVY_AVX2 inline __m256i Load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The eight-lane counterpart of sse41::Hash4, with the same by-word layout and flag handling. It
// reads eight input pointers and writes 256 bytes.
TORVY_AVX2 void Hash8(const uint8_t* const* in, size_t blocks,
                      const uint32_t key[8], uint64_t counter, bool increment,
                      uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                      uint8_t* out) {
  __m256i h[8];
  for (size_t i = 0; i < 8; ++i) h[i] = Set1(key[i]);
  alignas(32) uint32_t lo[8], hi[8];
  for (size_t i = 0; i < 8; ++i) {
    uint64_t c = counter + (increment ? i : 0);
    lo[i] = static_cast<uint32_t>(c);
    hi[i] = static_cast<uint32_t>(c >> 32);
  }
  const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<__m256i*>(lo));
  const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<__m256i*>(hi));
  uint8_t block_flags = flags | flags_start;
  for (size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    const size_t off = b * kBlockLen;
    __m256i m[16];
    // A register holds half a block. The first halves of the eight inputs go to m[0..7] and the
    // second halves to m[8..15], and each group is transposed on its own.
    for (size_t i = 0; i < 8; ++i) {
      m[i] = Load(in[i] + off);
      m[8 + i] = Load(in[i] + off + 32);
    }
    Transpose(m);
    Transpose(m + 8);
    __m256i v[16];
    for (size_t i = 0; i < 8; ++i) v[i] = h[i];
    for (size_t i = 0; i < 4; ++i) v[8 + i] = Set1(kIv[i]);
    v[12] = counter_lo;
    v[13] = counter_hi;
    v[14] = Set1(kBlockLen);
    v[15] = Set1(block_flags);
#pragma GCC unroll 7
    for (const auto& s : kSchedule) Round(v, m, s.data());
    for (size_t i = 0; i < 8; ++i) h[i] = Xor(v[i], v[i + 8]);
    block_flags = flags;
  }
  // A CV fills one 256-bit register exactly, so a single transpose leaves the finished CV of input
  // i in h[i].
  Transpose(h);
  for (size_t i = 0; i < 8; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * kCvLen), h[i]);
  }
}

}  // namespace avx2

// Works in groups of eight. A remainder of two to seven uses the same kernel with padded lanes,
// and one or none uses the scalar code.
void HashManyAvx2(const uint8_t* const* inputs, size_t n, size_t blocks,
                  const uint32_t key[8], uint64_t counter, bool increment,
                  uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                  uint8_t* out) {
  for (; n >= 8; n -= 8, inputs += 8, out += 8 * kCvLen) {
    avx2::Hash8(inputs, blocks, key, counter, increment, flags, flags_start,
                flags_end, out);
    if (increment) counter += 8;
  }
  if (n >= 2) {
    HashPadded<8>(avx2::Hash8, inputs, n, blocks, key, counter, increment,
                  flags, flags_start, flags_end, out);
  } else {
    HashManyScalar(inputs, n, blocks, key, counter, increment, flags,
                   flags_start, flags_end, out);
  }
}

#endif  // TORVY_BLAKE3_X86

// ---------------------------------------------------------------------------
// Dispatch.

using detail::Blake3Backend;

// A cap shared by all threads. Relaxed access is enough because no other data is published through
// it, and any choice of kernel gives the same digest.
std::atomic<Blake3Backend> g_max_backend{Blake3Backend::kAvx2};

Blake3Backend DetectBackend() {
#ifdef TORVY_BLAKE3_X86
  // GCC requires this call before __builtin_cpu_supports in code that may run ahead of static
  // constructors, as a hash in another global's initialiser could.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return Blake3Backend::kAvx2;
  if (__builtin_cpu_supports("sse4.1")) return Blake3Backend::kSse41;
#endif
  return Blake3Backend::kScalar;
}

Blake3Backend BestBackend() {
  // The processor is probed on the first call and the answer kept; initialisation of a local
  // static is thread-safe.
  static const Blake3Backend best = DetectBackend();
  return best;
}

Blake3Backend ActiveBackend() {
  // std::min compares the enumerators' values, so their order must run from the plainest path to
  // the widest. A cap above what the processor supports has no effect.
  return std::min(BestBackend(), g_max_backend.load(std::memory_order_relaxed));
}

}  // namespace

// The code paths one public call uses, picked once per call.
struct Blake3::Kernels {
  // Kernels of different backends can be mixed over one object's life, because CVs stored by one
  // call are read by the next. Changing the cap between two Updates therefore leaves the digest
  // alone.
  HashManyFn hash_many;
  CompressFn compress;

  static Kernels Select() {
    switch (ActiveBackend()) {
#ifdef TORVY_BLAKE3_X86
      case Blake3Backend::kAvx2:
        // Single blocks use the SSE4.1 code here too: the state is four rows of four words, which
        // 128-bit registers already fit, and a processor with AVX2 has SSE4.1.
        return {HashManyAvx2, sse41::Compress};
      case Blake3Backend::kSse41:
        return {HashManySse41, sse41::Compress};
#endif
      // Covers kScalar, and every value on builds without the x86 paths.
      default:
        break;
    }
    return {HashManyScalar, CompressScalar};
  }
};

namespace {

// ---------------------------------------------------------------------------
// Tree helpers.

void ParentCv(CompressFn compress, const uint32_t left[8],
              const uint32_t right[8], uint32_t out[8]) {
  // Both children are copied into m before `out` is touched, so `out` may be the same array as
  // either child. PushSubtree passes its running value as both right child and result.
  uint32_t m[16];
  std::copy_n(left, 8, m);
  std::copy_n(right, 8, m + 8);
  std::copy_n(kIv, 8, out);
  Chain(compress, out, m, 0, kBlockLen, kParent);
}

// Reduces the CVs of `n` chunks (a power of two) forming an aligned subtree
// to the subtree's CV. Each level's CV pairs are exactly the parent blocks
// of the next, so a level is one batched call.
void ReduceSubtree(HashManyFn hash_many, const uint8_t* cvs, size_t n,
                   uint32_t cv[8]) {
  // Half a batch is enough, as the first level turns at most 64 CVs into 32. Two buffers alternate
  // so that a level is never written over the CVs it is being read from.
  alignas(32) uint8_t a[kMaxBatchChunks / 2 * kCvLen];
  alignas(32) uint8_t b[kMaxBatchChunks / 2 * kCvLen];
  const uint8_t* inputs[kMaxBatchChunks / 2] = {};
  const uint8_t* level = cvs;
  uint8_t* next = a;
  // Eight CVs shrink to 4, then 2, then 1. With n = 1 the loop is skipped and the chunk's own CV
  // is returned.
  for (; n > 1; n /= 2) {
    for (size_t i = 0; i < n / 2; ++i) inputs[i] = level + i * 2 * kCvLen;
    // Parents are one block long, use counter 0 whatever their position, and carry neither start
    // nor end flag.
    hash_many(inputs, n / 2, 1, kIv, 0, false, kParent, 0, 0, next);
    level = next;
    next = next == a ? b : a;
  }
  LoadWords(level, cv, 8);
}

// What the last compression of a node would take; kept uncompressed so the
// root can be expanded to any length.
struct Output {
  // The CV going into the node's last compression, not the one coming out of it.
  uint32_t cv[8];
  uint32_t block[16];
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  // Finishes the node as an inner one, without the root flag.
  void ChainingValue(CompressFn compress, uint32_t out[8]) const {
    std::copy_n(cv, 8, out);
    Chain(compress, out, block, counter, block_len, flags);
  }

  void RootBytes(CompressFn compress, uint8_t* out, size_t len) const {
    // Here the counter numbers the 64-byte output blocks and replaces the node's own. For len =
    // 100, block 0 gives 64 bytes and block 1 the other 36. A shorter digest is thus a prefix of a
    // longer one.
    for (uint64_t i = 0; len > 0; ++i) {
      uint32_t words[16];
      compress(cv, block, i, block_len, flags | kRoot, words);
      uint8_t buf[64];
      StoreWords(words, 16, buf);
      const size_t n = std::min(len, sizeof(buf));
      std::memcpy(out, buf, n);
      out += n;
      len -= n;
    }
  }
};

}  // namespace

// ---------------------------------------------------------------------------

Blake3::Blake3() { std::copy_n(kIv, 8, chunk_cv_.begin()); }

void Blake3::Update(std::string_view data) { Update(data.data(), data.size()); }

// Input may arrive in pieces of any size without changing the digest. A call with len 0 leaves the
// state as it was and does not read `data`.
void Blake3::Update(const void* data, size_t len) {
  auto in = static_cast<const uint8_t*>(data);
  const Kernels k = Kernels::Select();
  if (ChunkBytes() > 0) {
    // Tops up the open chunk. It may already be full, in which case take is 0 and the chunk is
    // closed below: after 1024 bytes, one more byte closes the first chunk and starts the second.
    const size_t take = std::min(len, kChunkLen - ChunkBytes());
    ChunkUpdate(k, in, take);
    in += take;
    len -= take;
    if (len == 0) return;
    // The chunk is full and input follows, so it is not the root; its first
    // block is long done.
    Cv cv = chunk_cv_;
    uint32_t m[16];
    LoadWords(block_.data(), m, 16);
    // The chunk's sixteenth block is still in block_. It takes the end flag but no start flag,
    // which went with the first block.
    Chain(k.compress, cv.data(), m, chunk_counter_, kBlockLen, kChunkEnd);
    PushSubtree(k, cv, 1);
  }
  if (len > kChunkLen) {
    // At least one byte stays behind: the last chunk may turn out to be the
    // root and must be finished by Finalize.
    while (len > kChunkLen) {
      // Subtracting 1 holds the last chunk back: 2048 bytes give one chunk here and leave 1024,
      // while 2049 give two and leave 1.
      const size_t n = std::min((len - 1) / kChunkLen, kMaxBatchChunks);
      const uint8_t* chunks[kMaxBatchChunks];
      for (size_t i = 0; i < n; ++i) chunks[i] = in + i * kChunkLen;
      alignas(32) uint8_t cvs[kMaxBatchChunks * kCvLen];
      // No chunk is open at this point, so the input starts on a chunk boundary and chunk_counter_
      // is the index of the first one. Each further chunk gets the next index.
      k.hash_many(chunks, n, kBlocksPerChunk, kIv, chunk_counter_, true, 0,
                  kChunkStart, kChunkEnd, cvs);
      // Split the batch into the largest subtrees the counter is aligned to.
      for (size_t done = 0; done < n;) {
        // A subtree of `size` chunks must begin at a multiple of `size`. With chunk_counter_ at 3
        // and n = 6 the pieces are 1, 4 and 1, starting at chunks 3, 4 and 8. PushSubtree advances
        // the counter that the next pass tests.
        size_t size = std::bit_floor(n - done);
        while ((chunk_counter_ & (size - 1)) != 0) size /= 2;
        Cv cv;
        ReduceSubtree(k.hash_many, cvs + done * kCvLen, size, cv.data());
        PushSubtree(k, cv, size);
        done += size;
      }
      in += n * kChunkLen;
      len -= n * kChunkLen;
    }
  }
  // What is left fits in the open chunk, so ChunkUpdate never has to cross a chunk boundary.
  ChunkUpdate(k, in, len);
}

// Adds bytes to the open chunk; the caller must not pass more than the chunk has room for. After
// any input, the latest block stays in block_ uncompressed, since it may need the end flag and, in
// Finalize, the root flag.
void Blake3::ChunkUpdate(const Kernels& k, const uint8_t* in, size_t len) {
  while (len > 0) {
    // A full buffered block is compressed only once more input shows it is
    // not the chunk's last.
    if (block_len_ == kBlockLen) {
      uint32_t m[16];
      LoadWords(block_.data(), m, 16);
      Chain(k.compress, chunk_cv_.data(), m, chunk_counter_, kBlockLen,
            blocks_done_ == 0 ? kChunkStart : 0);
      ++blocks_done_;
      block_len_ = 0;
    }
    if (block_len_ == 0) {
      // Whole blocks are compressed straight from the input without a copy. The strict comparison
      // keeps a final full block back: of 128 bytes, 64 are compressed and 64 buffered.
      while (len > kBlockLen) {
        uint32_t m[16];
        LoadWords(in, m, 16);
        Chain(k.compress, chunk_cv_.data(), m, chunk_counter_, kBlockLen,
              blocks_done_ == 0 ? kChunkStart : 0);
        ++blocks_done_;
        in += kBlockLen;
        len -= kBlockLen;
      }
    }
    // At most 64, so the narrowing cast below loses nothing.
    const size_t take = std::min(len, kBlockLen - block_len_);
    std::memcpy(block_.data() + block_len_, in, take);
    block_len_ += static_cast<uint8_t>(take);
    in += take;
    len -= take;
  }
}

// Adds a finished subtree to the right of those on the stack. `chunks` must be a power of two that
// divides chunk_counter_.
void Blake3::PushSubtree(const Kernels& k, const Cv& cv, size_t chunks) {
  // Chunk counts below `chunks` are all zero, so the stack holds one entry
  // per set bit above; adding the subtree carries through the low set bits,
  // and each carry is a merge.
  Cv merged = cv;
  // With 6 chunks done, the stack holds subtrees of 4 and 2. Adding 2 gives total = 8 >> 1 = 4,
  // binary 100, whose two low zeros mean two merges, leaving a single subtree of 8. The total is
  // never zero, so the loop ends.
  uint64_t total = (chunk_counter_ + chunks) >> std::countr_zero(chunks);
  while ((total & 1) == 0) {
    // The popped entry covers earlier input, so it is the left child; swapping the two would
    // change the digest.
    ParentCv(k.compress, stack_[--stack_len_].data(), merged.data(),
             merged.data());
    total >>= 1;
  }
  // From here the stack has one entry per set bit of the updated chunk_counter_, largest subtree
  // at the bottom.
  stack_[stack_len_++] = merged;
  chunk_counter_ += chunks;
  // Opens the next chunk. block_ keeps its old bytes, which block_len_ = 0 marks as unused.
  std::copy_n(kIv, 8, chunk_cv_.begin());
  block_len_ = 0;
  blocks_done_ = 0;
}

// Works on copies and leaves the object unchanged, so a digest can be taken midway and more input
// added afterwards.
void Blake3::Finalize(uint8_t* out, size_t len) const {
  if (len == 0) return;
  const Kernels k = Kernels::Select();
  Output output;
  std::copy(chunk_cv_.begin(), chunk_cv_.end(), output.cv);
  // The last block is padded with zeros, and block_len records its true length, so input that
  // itself ends in zeros hashes differently. Empty input becomes one block of length 0 with both
  // start and end flags.
  uint8_t block[kBlockLen] = {};
  std::memcpy(block, block_.data(), block_len_);
  LoadWords(block, output.block, 16);
  output.counter = chunk_counter_;
  output.block_len = block_len_;
  output.flags = kChunkEnd | (blocks_done_ == 0 ? kChunkStart : 0);
  // Goes from the top of the stack, the subtree nearest the end of the input, to the bottom. With
  // subtrees of 4 and 2 stacked, the open chunk joins the 2 first and that result joins the 4.
  for (size_t i = stack_len_; i > 0; --i) {
    uint32_t right[8];
    // Must come before the lines that overwrite `output`, which still describes the right child
    // here.
    output.ChainingValue(k.compress, right);
    std::copy_n(stack_[i - 1].data(), 8, output.block);
    std::copy_n(right, 8, output.block + 8);
    std::copy_n(kIv, 8, output.cv);
    output.counter = 0;
    output.block_len = kBlockLen;
    output.flags = kParent;
  }
  // Whatever node is left is the root: the last parent, or the chunk itself when the stack was
  // empty.
  output.RootBytes(k.compress, out, len);
}

// `len` counts digest bytes, so the text is twice as long.
std::string Blake3::HexDigest(size_t len) const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw(len, '\0');
  Finalize(reinterpret_cast<uint8_t*>(raw.data()), len);
  std::string hex(2 * len, '\0');
  for (size_t i = 0; i < len; ++i) {
    // Plain char may be signed; without the cast a byte of 0x80 or more could give a negative
    // table index. Byte 0xA7 becomes "a7".
    const auto byte = static_cast<uint8_t>(raw[i]);
    hex[2 * i] = kHex[byte >> 4];
    hex[2 * i + 1] = kHex[byte & 15];
  }
  return hex;
}

std::string Blake3Hex(std::string_view data, size_t len) {
  Blake3 hasher;
  hasher.Update(data);
  return hasher.HexDigest(len);
}

// Throws std::runtime_error naming the path when the file cannot be opened or read. The contents
// are streamed, so memory use does not grow with file size.
std::string Blake3HexOfFile(const std::string& path, size_t len) {
  auto fail = [&path](int err) {
    return std::runtime_error("cannot hash " + path + ": " +
                              std::generic_category().message(err));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is passed by value, so building the message cannot change the code being reported.
  if (fd < 0) throw fail(errno);
  // Closes the descriptor on every way out, including a throw from the read loop or from
  // allocating the buffer.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Left uninitialised because read fills it, and only the n bytes it reports are hashed.
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kFileReadSize);
  Blake3 hasher;
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kFileReadSize);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the call before any data was read, so repeating it loses nothing.
      if (errno == EINTR) continue;
      throw fail(errno);
    }
    hasher.Update(buf.get(), static_cast<size_t>(n));
  }
  return hasher.HexDigest(len);
}

namespace detail {

Blake3Backend Blake3BestBackend() { return BestBackend(); }

// Takes effect for public calls, on any thread, that pick their kernels afterwards; a call already
// running keeps its own.
void Blake3SetMaxBackend(Blake3Backend cap) {
  g_max_backend.store(cap, std::memory_order_relaxed);
}

Blake3Backend Blake3ActiveBackend() { return ActiveBackend(); }

void Blake3ForceScalar(bool force) {
  // Passing false sets the cap to kAvx2, replacing whatever cap was there before instead of
  // restoring it.
  Blake3SetMaxBackend(force ? Blake3Backend::kScalar : Blake3Backend::kAvx2);
}

const char* Blake3BackendName(Blake3Backend backend) {
  switch (backend) {
    case Blake3Backend::kAvx2:
      return "avx2";
    case Blake3Backend::kSse41:
      return "sse4.1";
    case Blake3Backend::kScalar:
      break;
  }
  return "scalar";
}

}  // namespace detail
}  // namespace torvy::base
