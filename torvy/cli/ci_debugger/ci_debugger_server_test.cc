#include "torvy/cli/ci_debugger/ci_debugger_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

namespace torvy::cli::ci_debugger {
namespace {

TEST(JsonToValueTest, ScalarsOnly) {
  EXPECT_EQ(JsonToValue("\"text\"").string_value(), "text");
  EXPECT_TRUE(JsonToValue("true").bool_value());
  EXPECT_EQ(JsonToValue("false").kind_case(),
            google::protobuf::Value::kBoolValue);
  EXPECT_EQ(JsonToValue("-3").number_value(), -3);
  EXPECT_EQ(JsonToValue("18446744073709551615").number_value(),
            18446744073709551615.0);
  EXPECT_EQ(JsonToValue("2.5").number_value(), 2.5);
  for (const char* complex : {"null", "{}", "[1]"}) {
    SCOPED_TRACE(complex);
    try {
      JsonToValue(complex);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Cannot store complex objects");
    }
  }
}

// The metadata of GitHub Actions with `context` as TORVY_GITHUB_CONTEXT.
CiMetadata FromGithubContext(const std::string& context, std::string* printed) {
  std::map<std::string, std::string> env = {{"TORVY_GITHUB_CONTEXT", context},
                                            {"GITHUB_JOB", "not read"}};
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  CiMetadata metadata = CollectCiMetadata(
      base::CiProvider::kGithubActions,
      [&](std::string_view name) -> std::optional<std::string> {
        auto found = env.find(std::string(name));
        if (found == env.end()) return std::nullopt;
        return found->second;
      },
      out, 0);
  std::fclose(out);
  *printed = std::string(text, size);
  std::free(text);
  return metadata;
}

TEST(CollectCiMetadataTest, PullRequestOfTheGithubContext) {
  struct Case {
    std::string context;
    std::optional<double> number;
    std::optional<std::string> link;
    std::string printed;
  } cases[] = {
      {R"({"event": {"number": 4, "pull_request": {"html_url": "u"}}})", 4, "u",
       ""},
      {R"({"event": {"number": 4}})", std::nullopt, std::nullopt, ""},
      {R"({"event": {"pull_request": {"html_url": "u"}}})", std::nullopt, "u",
       ""},
      {R"({"event": {"number": 4, "pull_request": {"html_url": 5}}})", 4,
       std::nullopt,
       "! Ignoring \"html_url\" of TORVY_GITHUB_CONTEXT: not a string.\n"},
      {R"({"event": "push", "job": "j"})", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    std::string printed;
    CiMetadata metadata = FromGithubContext(c.context, &printed);
    EXPECT_EQ(printed, c.printed);
    EXPECT_FALSE(metadata.key_values.contains("job_id") &&
                 metadata.key_values["job_id"].string_value() == "not read");
    if (c.number) {
      EXPECT_EQ(metadata.key_values.at("pr_number").number_value(), *c.number);
    } else {
      EXPECT_FALSE(metadata.key_values.contains("pr_number"));
    }
    if (c.link) {
      EXPECT_EQ(metadata.key_links.at("pr_number"), *c.link);
    } else {
      EXPECT_FALSE(metadata.key_links.contains("pr_number"));
    }
  }
}

TEST(NewSessionIdTest, TenSymbolsOfTheAlphabetAndNeverTheSame) {
  const std::string alphabet =
      "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::set<std::string> seen;
  std::set<char> symbols;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = NewSessionId();
    ASSERT_EQ(id.size(), 10u);
    for (char c : id) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << id;
      symbols.insert(c);
    }
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // 20000 draws reach every one of the 64 symbols.
  EXPECT_EQ(symbols.size(), 64u);
}

TEST(InactivityLimitTest, SettingInSecondsElseFiveMinutes) {
  struct {
    const char* value;
    long long ms;
  } cases[] = {
      {nullptr, 300000}, {"", 300000},   {"2", 2000},    {"0.5", 500},
      {"0", 300000},     {"-4", 300000}, {"3s", 300000}, {"abc", 300000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    if (c.value != nullptr) {
      setenv("TORVY_BREAKPOINT_INACTIVITY_TIMEOUT", c.value, 1);
    } else {
      unsetenv("TORVY_BREAKPOINT_INACTIVITY_TIMEOUT");
    }
    EXPECT_EQ(InactivityLimit().count(), c.ms);
  }
  unsetenv("TORVY_BREAKPOINT_INACTIVITY_TIMEOUT");
}

}  // namespace
}  // namespace torvy::cli::ci_debugger
