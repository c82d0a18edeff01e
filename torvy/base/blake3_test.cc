/*
 * Checks the hasher against the b3sum program, and the SIMD code paths against the scalar one.
 * Inputs come from a fixed byte pattern; for b3sum they are written to a shared scratch directory,
 * and its answers are cached by size and output length. The oracle suite runs once per code path.
 * The path is chosen by free functions and not per hasher, so tests hold the cap in a scoped
 * object while they hash.
 */
#include "torvy/base/blake3.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "torvy/base/internal/blake3_impl.h"

namespace torvy::base {
namespace detail {

// Names the path in parameterized test output.
void PrintTo(Blake3Backend backend, std::ostream* os) {
  *os << Blake3BackendName(backend);
}

}  // namespace detail
namespace {

using detail::Blake3Backend;

// Sizes lie on and beside the 64-byte block and 1024-byte chunk limits, then grow to trees of many
// chunks; the last is 5 MiB and 7 bytes.
constexpr size_t kLengths[] = {
    0,    1,    63,   64,    65,    127,    128,
    1023, 1024, 1025, 2048,  2049,  3072,   3073,
    4096, 8192, 8193, 16384, 31744, 102400, (size_t{5} << 20) + 7};
// Output comes in blocks of 64 bytes, so 131 takes two full blocks and 3 bytes of a third.
constexpr size_t kOutLens[] = {16, 32, 131};

// The period 251 is prime and so out of step with blocks and chunks: byte 1024 is 1024 % 251 = 20,
// not 0. Neighbouring chunks therefore differ, and mixing them up changes the hash.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Goes round the list of sizes until the data runs out and cuts the last piece to fit: 5 bytes in
// pieces of {2} go in as 2, 2 and 1. The list must not be empty for non-empty data, and needs a
// size above zero or the loop never ends. Empty data makes no Update call.
std::string HashInPieces(const std::string& data,
                         const std::vector<size_t>& pieces, size_t out_len) {
  Blake3 hasher;
  size_t pos = 0;
  for (size_t i = 0; pos < data.size(); ++i) {
    const size_t n = std::min(pieces[i % pieces.size()], data.size() - pos);
    hasher.Update(data.data() + pos, n);
    pos += n;
  }
  return hasher.HexDigest(out_len);
}

// Holds a cap on the code path for one scope. The destructor sets kAvx2, not the cap found on
// entry, so these scopes must follow one another and not nest.
class ScopedBackend {
 public:
  explicit ScopedBackend(Blake3Backend cap) {
    detail::Blake3SetMaxBackend(cap);
  }
  ~ScopedBackend() { detail::Blake3SetMaxBackend(Blake3Backend::kAvx2); }
};

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "blake3_test.XXXXXX")
            .string();
    // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    }
    path_ = pattern;
  }
  ~TempDir() {
    // The error code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const {
    return (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

// One directory for the whole run, made on first use and removed at exit, so files written by one
// test serve later ones.
const TempDir& Scratch() {
  static const TempDir dir;
  return dir;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // The stream's destructor would swallow a write error, so the flush brings it out here.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

bool HaveB3sum() { return std::system("b3sum --version >/dev/null 2>&1") == 0; }

// Pattern-input file of `size` bytes, written once.
std::string PatternFile(size_t size) {
  const std::string path = Scratch().File("pattern_" + std::to_string(size));
  if (!std::filesystem::exists(path)) WriteFile(path, Pattern(size));
  return path;
}

// Hex that b3sum prints for the first `out_len` bytes of the hash of `path`.
std::string B3sum(const std::string& path, size_t out_len) {
  const std::string cmd = "b3sum --no-names --length " +
                          std::to_string(out_len) + " '" + path + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen: " + cmd);
  std::string text;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) text.append(buf, n);
  const int status = ::pclose(pipe);
  // A failed run must not pass off its empty or partial output as a hash.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("failed: " + cmd);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// b3sum's answer for the pattern input of `size` bytes, cached across tests.
std::string Expected(size_t size, size_t out_len) {
  static std::map<std::pair<size_t, size_t>, std::string> cache;
  // try_emplace tells whether the key is new, so b3sum runs only for a pair not yet asked for.
  auto [it, inserted] = cache.try_emplace({size, out_len});
  if (inserted) it->second = B3sum(PatternFile(size), out_len);
  return it->second;
}

// Tests that check against b3sum, the reference we trust.
class Blake3OracleTest : public ::testing::TestWithParam<Blake3Backend> {
 protected:
  // The cap is already in place here, because backend_ is built with the fixture. A missing b3sum
  // fails the test, while a missing processor feature only skips it; in both cases the test body
  // does not run.
  void SetUp() override {
    if (!HaveB3sum()) {
      FAIL() << "b3sum is needed to check the hashes (apt-get install b3sum)";
    }
    if (GetParam() > detail::Blake3BestBackend()) {
      GTEST_SKIP() << "processor lacks "
                   << detail::Blake3BackendName(GetParam());
    }
  }
  ScopedBackend backend_{GetParam()};
};

TEST_P(Blake3OracleTest, OneShotMatchesB3sum) {
  // Without this, a cap that did not take effect would leave the test checking some other code
  // path.
  ASSERT_EQ(detail::Blake3ActiveBackend(), GetParam());
  for (size_t size : kLengths) {
    const std::string data = Pattern(size);
    Blake3 hasher;
    hasher.Update(data);
    for (size_t out_len : kOutLens) {
      SCOPED_TRACE("size " + std::to_string(size) + ", output " +
                   std::to_string(out_len));
      EXPECT_EQ(hasher.HexDigest(out_len), Expected(size, out_len));
    }
  }
}

// 4097 bytes make four full chunks and one byte of a fifth. The raw bytes are turned into hex
// here, so Finalize is checked without HexDigest.
TEST_P(Blake3OracleTest, FinalizeWritesRawBytes) {
  const std::string data = Pattern(4097);
  Blake3 hasher;
  hasher.Update(data);
  uint8_t raw[131];
  hasher.Finalize(raw, sizeof(raw));
  std::string hex;
  char byte[3];
  for (uint8_t b : raw) {
    std::snprintf(byte, sizeof(byte), "%02x", b);
    hex += byte;
  }
  EXPECT_EQ(hex, Expected(4097, sizeof(raw)));
}

// Cuts the input at awkward places. In the mixed list the first three pieces end at byte 1 + 7 +
// 63 = 71, which is 7 bytes into the second block, and the next call has to carry on from there.
TEST_P(Blake3OracleTest, UpdateInPiecesMatchesWholeInput) {
  const std::vector<std::vector<size_t>> piece_patterns = {
      {1},
      {7},
      {63},
      {64},
      {65},
      {1000},
      {1024},
      {4097},
      // Mixed sizes leave the chunk counter misaligned between calls.
      {1, 7, 63, 64, 65, 1000, 1024, 4097, 70000}};
  for (size_t size : {size_t{1}, size_t{1025}, size_t{8193}, size_t{102400},
                      (size_t{5} << 20) + 7}) {
    const std::string data = Pattern(size);
    for (const auto& pieces : piece_patterns) {
      SCOPED_TRACE("size " + std::to_string(size) + ", first piece " +
                   std::to_string(pieces[0]) + " of " +
                   std::to_string(pieces.size()));
      EXPECT_EQ(HashInPieces(data, pieces, 32), Expected(size, 32));
    }
  }
}

// 31744 bytes are 31 chunks, so the finished tree joins subtrees of 16, 8, 4, 2 and 1. Hashing
// twice at the split shows that Finalize changes nothing; adding the rest shows that the state can
// still grow.
TEST_P(Blake3OracleTest, FinalizeLeavesStateForMoreInput) {
  constexpr size_t kTotal = 31744;
  const std::string data = Pattern(kTotal);
  for (size_t split : {0, 1, 64, 1024, 1025, 2048, 3072, 4096, 8193, 16384}) {
    SCOPED_TRACE("split at " + std::to_string(split));
    Blake3 hasher;
    hasher.Update(data.data(), split);
    const std::string first = hasher.HexDigest(131);
    EXPECT_EQ(first, Expected(split, 131));
    EXPECT_EQ(hasher.HexDigest(131), first);
    hasher.Update(data.data() + split, kTotal - split);
    EXPECT_EQ(hasher.HexDigest(32), Expected(kTotal, 32));
  }
}

TEST_P(Blake3OracleTest, HexHelpersMatchB3sum) {
  // Sizes around the file reader's 1 MiB blocks too.
  for (size_t size : {size_t{0}, size_t{1025}, size_t{102400}, size_t{1} << 20,
                      (size_t{1} << 20) + 1, (size_t{5} << 20) + 7}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string path = PatternFile(size);
    EXPECT_EQ(Blake3HexOfFile(path), Expected(size, 16));
    EXPECT_EQ(Blake3HexOfFile(path, 32), Expected(size, 32));
    EXPECT_EQ(Blake3Hex(Pattern(size)), Expected(size, 16));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Blake3OracleTest,
                         ::testing::Values(Blake3Backend::kScalar,
                                           Blake3Backend::kSse41,
                                           Blake3Backend::kAvx2),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so dots are taken out.
                           std::string name =
                               detail::Blake3BackendName(info.param);
                           std::erase(name, '.');
                           return name;
                         });

TEST(Blake3FileTest, UnreadablePathThrowsNamingIt) {
  const std::string missing = Scratch().File("no_such_file");
  const std::string dir = Scratch().File("a_directory");
  std::filesystem::create_directory(dir);
  // A directory can be opened for reading, but read then fails with EISDIR, so the pair covers
  // both a failing open and a failing read.
  for (const auto& [path, err] : {std::pair{missing, ENOENT}, {dir, EISDIR}}) {
    SCOPED_TRACE(path);
    try {
      Blake3HexOfFile(path);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(path), std::string::npos) << what;
      EXPECT_NE(what.find(std::strerror(err)), std::string::npos) << what;
    }
  }
}

// The SIMD paths must agree with the portable one everywhere the tree shape
// or the lane batching changes, well beyond what the b3sum table covers.
TEST(Blake3BackendTest, SimdMatchesScalar) {
  std::vector<Blake3Backend> simd;
  // The enumerators are ordered by capability, so a plain comparison selects the paths this
  // processor has.
  for (auto b : {Blake3Backend::kSse41, Blake3Backend::kAvx2}) {
    if (b <= detail::Blake3BestBackend()) simd.push_back(b);
  }
  if (simd.empty()) GTEST_SKIP() << "processor has no SIMD path";

  std::vector<size_t> sizes;
  // Takes every chunk count up to 20, then steps of 7 up to 139. The deltas give one byte less,
  // the exact size and one more: 1 chunk yields 1023, 1024 and 1025. The test against 1 drops the
  // case that would wrap below zero.
  for (size_t chunks = 0; chunks <= 140; chunks += (chunks < 20 ? 1 : 7)) {
    for (size_t delta : {0, 1, 2}) {
      if (chunks * 1024 + delta >= 1)
        sizes.push_back(chunks * 1024 + delta - 1);
    }
  }
  // Must stay the largest and last size: the data is made from sizes.back(), and substr would
  // quietly return less for anything longer.
  sizes.push_back((size_t{3} << 20) + 12345);
  const std::string data = Pattern(sizes.back());
  const std::vector<std::vector<size_t>> piece_patterns = {
      {data.size()}, {1000}, {3 * 1024, 5, 9 * 1024 + 1}};

  for (size_t size : sizes) {
    const std::string input = data.substr(0, size);
    for (const auto& pieces : piece_patterns) {
      std::string scalar;
      {
        // The inner block ends the scalar cap before the loop sets the next one.
        ScopedBackend backend(Blake3Backend::kScalar);
        scalar = HashInPieces(input, pieces, 96);
      }
      for (auto b : simd) {
        SCOPED_TRACE(std::string(detail::Blake3BackendName(b)) + ", size " +
                     std::to_string(size) + ", first piece " +
                     std::to_string(pieces[0]));
        ScopedBackend backend(b);
        EXPECT_EQ(HashInPieces(input, pieces, 96), scalar);
      }
    }
  }
}

}  // namespace
}  // namespace torvy::base
