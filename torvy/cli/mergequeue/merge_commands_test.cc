/*
 * Checks ParsePrNumber() at its edges: which texts become a number, which come back unchanged as
 * text, and which throw.
 */
#include "torvy/cli/mergequeue/merge_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "torvy/base/exceptions.h"

namespace torvy::cli::mergequeue {
namespace {

TEST(ParsePrNumberTest, NumbersAndTexts) {
  struct {
    std::string in;
    PrTarget want;
  } cases[] = {
      {"42", PrTarget(uint32_t{42})},
      {"#42", PrTarget(uint32_t{42})},
      {"1", PrTarget(uint32_t{1})},
      {"2147483647", PrTarget(uint32_t{2147483647})},
      // A leading zero, a lone "#", zero and signs are not pull requests.
      {"042", PrTarget(std::string("042"))},
      {"0", PrTarget(std::string("0"))},
      {"#", PrTarget(std::string("#"))},
      {"#0", PrTarget(std::string("#0"))},
      {"-4", PrTarget(std::string("-4"))},
      {"##4", PrTarget(std::string("##4"))},
      {"4#", PrTarget(std::string("4#"))},
      {"42 ", PrTarget(std::string("42 "))},
      {"feature/login", PrTarget(std::string("feature/login"))},
      {"", PrTarget(std::string(""))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Variants are equal only when index and value both match, so the text "42" would not pass for
    // the number 42.
    EXPECT_EQ(ParsePrNumber(c.in), c.want);
  }
}

TEST(ParsePrNumberTest, NumbersBeyondTheSignedRangeAreRefused) {
  // The first is one past the accepted maximum, 4294967296 would become 0 if cut to 32 bits, and
  // the last does not fit 64 bits.
  for (const std::string text :
       {"2147483648", "#4294967296", "99999999999999999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ParsePrNumber(text), base::UserException);
  }
}

}  // namespace
}  // namespace torvy::cli::mergequeue
