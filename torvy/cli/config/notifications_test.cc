/*
 * Tests the `notifications` section along two routes: as a stand-alone default document with the
 * strict count check, and as part of a repository configuration. Tables pair a YAML text with the
 * exact error, position included, so a changed message or a changed node for an error shows up
 * here. The last test looks at what is left in the message after a parse has thrown.
 */
#include "torvy/cli/config/notifications.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "torvy/cli/config/config_testing.h"

namespace torvy::cli::config {
namespace {

using proto::v1::NotificationConfig;
using testing::Parse;
using testing::ParseError;
using testing::ParseErrorOf;

using testing::kHeader;

// Reads a document the way the built-in default is read: on its own, into
// the section's message, with only this section's hooks.
NotificationConfig ParseDefault(const std::string& yaml) {
  // The hook keeps pointers to these two objects, so they are declared here and live until the
  // merge has returned.
  base::YamlParser parser;
  base::YamlValidator validator;
  Notifications::AddHandler(parser, validator, /*is_default=*/true);
  NotificationConfig config;
  base::MergeFromYamlString(
      config, ".torvy/torvy.yaml", yaml,
      {.parser = &parser, .validator = &validator, .keep_positions = true});
  return config;
}

TEST(NotificationsTest, DefaultDocumentNamesEveryClientTypeOnce) {
  // Names both client types that the default must cover. The bare 0 shows that a zero duration
  // needs no unit and is stored as the text "0".
  constexpr char kDefault[] =
      "sleep:\n  cli:\n    low: 24h\n    high: 0\n  lsp_proxy:\n    low: 0\n"
      "    high: 0\n";
  NotificationConfig config = ParseDefault(kDefault);
  ASSERT_EQ(config.sleep().size(), 2u);
  EXPECT_EQ(config.sleep().at("cli").priority().at("low"), "24h");
  EXPECT_EQ(config.sleep().at("cli").priority().at("high"), "0");
  EXPECT_EQ(config.sleep().at("lsp_proxy").priority().at("low"), "0");

  struct Case {
    std::string yaml;
    std::string error;
  };
  // The third row has only valid names but one too many, as "unspecified" counts as a key. The
  // last row has the right count of two, so only the name check can reject it.
  const Case cases[] = {
      {"sleep: {}\n",
       "1:1: default notification config should contain 2 values to match "
       "the number of client types, but instead has 0"},
      {"sleep: {cli: {low: 1h}}\n",
       "1:1: default notification config should contain 2 values to match "
       "the number of client types, but instead has 1"},
      {"sleep: {cli: {low: 1h}, lsp_proxy: {low: 0}, unspecified: {}}\n",
       "1:1: default notification config should contain 2 values to match "
       "the number of client types, but instead has 3"},
      {"sleep: {cli: {low: 1h}, desktop: {low: 0}}\n",
       "1:1: 'desktop' is not a valid client type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(ParseErrorOf([&] { ParseDefault(c.yaml); }),
              kHeader + (".torvy/torvy.yaml:" + c.error));
  }
}

// Here the section is read inside a whole document and need not be complete: `{}` passes, although
// it fails as a default.
TEST(NotificationsTest, RepositoryDocumentChecks) {
  struct Case {
    std::string sleep;  // the value of `sleep`, from line 2, column 10
    std::string error;
  };
  // Errors found while a client is read point at its value: in `  sleep: {cli: {low: -1h}}` the
  // outer brace is column 10 and the inner one column 16. Unknown clients are found only when the
  // finished section is checked, so they are reported at 2:3, where the section's mapping starts.
  const Case cases[] = {
      {"{}", ""},
      {"{cli: {low: ''}}", ""},
      {"{CLI: {low: 1h}, Cli: {high: 1h30m}, CLIENT_TYPE_CLI: {low: 1.5h}}",
       ""},
      {"{unspecified: {low: 1h}}", ""},
      {"{cli: {LOW: inf, PRIORITY_HIGH: 0}}", ""},
      {"{cli: {low: -1h}}", "2:16: has a negative duration for schedule: -1h"},
      {"{cli: {low: 1d}}", "2:16: has an invalid format for duration: 1d"},
      {"{cli: {low: 24 hours}}",
       "2:16: has an invalid format for duration: 24 hours"},
      {"{cli: {urgent: 1h}}", "2:16: 'urgent' is not a valid priority"},
      {"{desktop: {low: 1h}}", "2:3: 'desktop' is not a valid client type"},
      {"24h", "2:10: The top level of a notification config should be a map"},
      {"[cli]", "2:10: The top level of a notification config should be a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sleep);
    std::string expected;
    // An empty `error` means that the document must parse, so the header is added only to a real
    // message.
    if (!c.error.empty()) expected = kHeader + (".torvy/torvy.yaml:" + c.error);
    EXPECT_EQ(ParseError("notifications:\n  sleep: " + c.sleep + "\n"),
              expected);
  }
}

TEST(NotificationsTest, FailedEntriesStayAndNonMapsAddNothing) {
  base::YamlParser parser;
  base::YamlValidator validator;
  // With `is_default` false, the count check cannot be what makes these documents throw.
  Notifications::AddHandler(parser, validator, false);
  struct Case {
    std::string yaml;
    size_t entries;
  };
  // The unknown priority fails its check, yet the "cli" entry stays. The null and the scalar are
  // refused before any entry is made.
  const Case cases[] = {
      {"sleep: {cli: {urgent: 1h}}\n", 1},
      {"sleep:\n", 0},
      {"sleep: 24h\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // A new message for each case keeps entries of one document out of the next count. It lives
    // outside the EXPECT_THROW so that it can be examined after the exception.
    NotificationConfig config;
    EXPECT_THROW(
        base::MergeFromYamlString(config, ".torvy/torvy.yaml", c.yaml,
                                  {.parser = &parser, .validator = &validator}),
        base::YamlParseException);
    EXPECT_EQ(config.sleep().size(), c.entries);
  }
}

}  // namespace
}  // namespace torvy::cli::config
