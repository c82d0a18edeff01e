#include "torvy/base/strings/base64.h"

#include <absl/strings/escaping.h>
#include <absl/strings/str_replace.h>
#include <absl/strings/str_split.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torvy/base/exceptions.h"

namespace torvy::base {
namespace {

using ::testing::ElementsAre;

std::string Bytes(size_t n) {
  std::string bytes;
  for (size_t i = 0; i < n; ++i)
    bytes += static_cast<char>((i * 37 + 11) & 0xff);
  return bytes;
}

std::string Encode(std::string_view bytes) {
  Base64Stream stream;
  stream.Update(bytes);
  return stream.Finish();
}

TEST(Base64StreamTest, KnownValues) {
  const struct {
    std::string in;
    std::string expect;
  } specs[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"abcd", "YWJjZA=="},
      {std::string("\xff\xfe\x00", 3), "//4A"},
      {"key:", "a2V5Og=="},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.expect);
    EXPECT_EQ(Encode(spec.in), spec.expect);
  }
}

TEST(Base64StreamTest, DigestSizedInputIsOneLine) {
  const std::string encoded = Encode(Bytes(32));
  EXPECT_EQ(encoded.size(), 44u);
  EXPECT_EQ(encoded.back(), '=');
  EXPECT_EQ(encoded, absl::Base64Escape(Bytes(32)));
}

// Lines of 64 characters joined by line feeds; only an input that is a
// whole number of 48-byte blocks ends with one.
TEST(Base64StreamTest, LinesAcrossLengths) {
  for (size_t n : {0, 1, 2, 3, 4, 47, 48, 49, 50, 57, 58, 95, 96, 97, 144, 1000,
                   4800, 100001}) {
    SCOPED_TRACE(n);
    const std::string bytes = Bytes(n);
    const std::string encoded = Encode(bytes);
    EXPECT_EQ(absl::StrReplaceAll(encoded, {{"\n", ""}}),
              absl::Base64Escape(bytes));

    const bool ends_in_block = n > 0 && n % 48 == 0;
    EXPECT_EQ(!encoded.empty() && encoded.back() == '\n', ends_in_block);
    std::vector<std::string> lines = absl::StrSplit(encoded, '\n');
    if (ends_in_block) lines.pop_back();
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      ASSERT_EQ(lines[i].size(), 64u) << "line " << i;
    }
    EXPECT_EQ(lines.size(), n == 0 ? 1 : (n + 47) / 48);
  }
}

TEST(Base64StreamTest, ChunksFollowTheUpdates) {
  Base64Stream full;
  full.Update(Bytes(48));
  EXPECT_EQ(full.Finish(), absl::Base64Escape(Bytes(48)) + "\n");
  EXPECT_THAT(full.chunks(), ElementsAre(absl::Base64Escape(Bytes(48)) + "\n"));

  const std::string bytes = Bytes(50);
  Base64Stream partial;
  partial.Update(std::string_view(bytes).substr(0, 20));
  partial.Update(std::string_view(bytes).substr(20));
  const std::string encoded = absl::Base64Escape(bytes);
  EXPECT_EQ(partial.Finish(),
            encoded.substr(0, 64) + "\n" + encoded.substr(64));
  EXPECT_EQ(encoded.size() - 64, 4u);
  EXPECT_THAT(partial.chunks(), ElementsAre("", encoded.substr(0, 64) + "\n",
                                            encoded.substr(64)));
}

TEST(Base64StreamTest, SplittingTheInputDoesNotChangeTheResult) {
  const std::string bytes = Bytes(1000);
  const std::string whole = Encode(bytes);
  for (size_t step : {1, 2, 7, 47, 48, 49, 333}) {
    SCOPED_TRACE(step);
    Base64Stream stream;
    for (size_t at = 0; at < bytes.size(); at += step) {
      stream.Update(std::string_view(bytes).substr(at, step));
    }
    EXPECT_EQ(stream.Finish(), whole);
  }
}

TEST(Base64StreamTest, AcceptsUnsignedBytes) {
  const unsigned char digest[] = {0xde, 0xad, 0xbe, 0xef};
  Base64Stream stream;
  stream.Update(std::span<const unsigned char>(digest));
  EXPECT_EQ(stream.Finish(), "3q2+7w==");
}

TEST(Base64StreamTest, NoInputAfterFinish) {
  Base64Stream stream;
  stream.Update("abc");
  EXPECT_EQ(stream.Finish(), "YWJj");
  EXPECT_THROW(stream.Update("d"), GslException);
  EXPECT_THROW(stream.Finish(), GslException);
}

}  // namespace
}  // namespace torvy::base
