#include "torvy/cli/logging/masking.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace torvy::cli::logging {
namespace {

// The environment's secrets are read once per process, at the first record
// or report text masked: set them before any test runs.
const bool kEnvironmentSet = [] {
  return ::setenv("DEPLOY_PASSWORD", "correcthorse", 1) == 0 &&
         ::setenv("SIGNING_KEY", "kv-2024-blue", 1) == 0 &&
         ::setenv("TINY_TOKEN", "abc", 1) == 0 &&
         ::setenv("EDITOR", "vimvimvim", 1) == 0;
}();

TEST(MaskSecretsTest, MasksTheValuesOfSecretOptionsAndVariables) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"args: check --token abc123 --all", "args: check --token **** --all"},
      {"args: check --token=abc123", "args: check --token=****"},
      {"login --api-key 'k-1' --debug", "login --api-key **** --debug"},
      {"-password hunter2", "-password ****"},
      {"env TORVY_TOKEN=deadbeef GH_TOKEN=x PATH=/bin",
       "env TORVY_TOKEN=**** GH_TOKEN=**** PATH=/bin"},
      {"metadata x-api-token: 0123abcd", "metadata x-api-token: ****"},
      {"client_secret=s3cr3t\n", "client_secret=****\n"},
      {"Ran command: 'plugins add https://oauth2:ghp_x@host/o/p v1'",
       "Ran command: 'plugins add https://*****@host/o/p v1'"},
      // Nothing secret: unchanged.
      {"check --all --upstream main", "check --all --upstream main"},
      {"tokenizer finished", "tokenizer finished"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskSecrets(c.in), c.out);
  }
}

TEST(MaskReportTextTest, MasksEnvironmentSecretsAndTokenShapedWords) {
  ASSERT_TRUE(kEnvironmentSet);
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"# mirror ?k=correcthorse&x=1\n", "# mirror ?k=****&x=1\n"},
      {"key: kv-2024-blue", "key: ****"},
      {"# old bot ghp_abcdefghijklmnop1234 gone", "# old bot **** gone"},
      {"glpat-aaaaaaaaaaaaaaaaaaaa", "****"},
      {"mixed Zq8mW4vR6tY1uI3oP5aS7dF9 end", "mixed **** end"},
      // Not secret: a short value, an ordinary variable, digests, long words.
      {"abc vimvimvim", "abc vimvimvim"},
      {std::string(64, 'a') + " 0b5e3a4c-1d2e-4f60-8a9b-0c1d2e3f4a5b",
       std::string(64, 'a') + " 0b5e3a4c-1d2e-4f60-8a9b-0c1d2e3f4a5b"},
      {"CreateOneBasedPositionalReplacer", "CreateOneBasedPositionalReplacer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskReportText(c.in), c.out);
  }
}

TEST(MaskingFormatterTest, FormatsWithThePatternThenMasks) {
  MaskingFormatter formatter("<< %v >>");
  spdlog::details::log_msg msg(spdlog::source_loc{}, "n", spdlog::level::info,
                               "run --token abc");
  spdlog::memory_buf_t out;
  formatter.format(msg, out);
  EXPECT_EQ(std::string(out.data(), out.size()), "<< run --token **** >>\n");

  // A value of the environment's secrets, even where no name marks it.
  spdlog::details::log_msg bare(spdlog::source_loc{}, "n", spdlog::level::info,
                                "login failed for correcthorse, vimvimvim");
  spdlog::memory_buf_t bare_out;
  formatter.format(bare, bare_out);
  EXPECT_EQ(std::string(bare_out.data(), bare_out.size()),
            "<< login failed for ****, vimvimvim >>\n");

  // Clones keep the pattern and the masking.
  spdlog::memory_buf_t cloned_out;
  formatter.clone()->format(msg, cloned_out);
  EXPECT_EQ(std::string(cloned_out.data(), cloned_out.size()),
            "<< run --token **** >>\n");
}

TEST(EscapeControlCharactersTest, NoControlCharacterSurvives) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plugin\ncd;touch PWNED #", "plugin\\ncd;touch PWNED #"},
      {"a\r\nb", "a\\r\\nb"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"bell\x07 del\x7f", "bell\\x07 del\\x7f"},
      // Tabs, printable text and UTF-8 stay as they are.
      {"a\tb \xc3\xa9 \\n", "a\tb \xc3\xa9 \\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeControlCharacters(c.in), c.out);
  }
}

TEST(MaskingFormatterTest, EveryRecordIsOneLine) {
  MaskingFormatter formatter("[x] %v");
  spdlog::details::log_msg msg(spdlog::source_loc{}, "n", spdlog::level::info,
                               "dir /r/p\ncd;touch PWNED # --token abc");
  spdlog::memory_buf_t out;
  formatter.format(msg, out);
  EXPECT_EQ(std::string(out.data(), out.size()),
            "[x] dir /r/p\\ncd;touch PWNED # --token ****\n");
}

}  // namespace
}  // namespace torvy::cli::logging
