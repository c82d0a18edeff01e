#include "torvy/base/random_string.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "torvy/base/exceptions.h"

namespace torvy::base {
namespace {

TEST(RandomStringTest, DrawsTheAskedLengthFromTheAlphabet) {
  struct Case {
    std::string_view alphabet;
    size_t length;
  };
  for (const Case& c :
       {Case{kAlphanumeric, 5}, Case{kAlphanumeric, 3}, Case{kAlphanumeric, 12},
        Case{kUnambiguousAlphanumeric, 5}, Case{"x", 4}}) {
    SCOPED_TRACE(testing::Message() << c.alphabet << " " << c.length);
    std::string text = RandomString(c.alphabet, c.length);
    ASSERT_EQ(text.size(), c.length);
    for (char ch : text) {
      EXPECT_NE(c.alphabet.find(ch), std::string_view::npos) << ch;
    }
  }
  EXPECT_EQ(RandomString("x", 4), "xxxx");
  EXPECT_EQ(kAlphanumeric.size(), 62u);
  EXPECT_EQ(kUnambiguousAlphanumeric.size(), 34u);
}

TEST(RandomStringTest, EveryCharacterOfTheAlphabetOccurs) {
  // 100 draws per character: missing one by chance is beyond belief, missing
  // the first or last shows a wrong distribution range.
  std::string text = RandomString(kUnambiguousAlphanumeric, 3400);
  std::set<char> seen(text.begin(), text.end());
  EXPECT_EQ(seen.size(), kUnambiguousAlphanumeric.size());
  EXPECT_EQ(seen.count('I') + seen.count('O'), 0u);
}

TEST(RandomStringTest, NamesDiffer) {
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    names.insert(RandomString(kAlphanumeric, 12));
  }
  EXPECT_EQ(names.size(), 50u);
}

TEST(RandomStringTest, EmptyLengthAndEmptyAlphabet) {
  EXPECT_EQ(RandomString(kAlphanumeric, 0), "");
  EXPECT_EQ(RandomString("", 0), "");
  EXPECT_THROW(RandomString("", 3), GslException);
  // One random byte picks one character: no alphabet has more than 256.
  EXPECT_THROW(RandomString(std::string(257, 'a'), 3), GslException);
}

}  // namespace
}  // namespace torvy::base
