/*
 * Checks the configuration as a whole rather than one section at a time. The first test takes a
 * large valid document through parsing, the sections' later checks and printing, where an
 * exception from one of those steps fails it. The second feeds small faulty documents to
 * ParseError, so the mistakes it lists must be caught while parsing, before a merge or later
 * validation runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torvy/base/protobuf/to_yaml.h"
#include "torvy/cli/config/config_testing.h"

namespace torvy::cli::config {
namespace {

using proto::v1::TorvyConfig;
using ::testing::HasSubstr;

using testing::Parse;
using testing::ParseError;

TEST(ConfigTest, EverySectionParsesAndPrintsBackInSchemaOrder) {
  TorvyConfig config = Parse(R"(
tools:
  enabled: [gh@2.0.0]
  definitions:
    - name: gh
      download: gh
      known_good_version: 2.0.0
      shims: [gh]
telemetry: off
notifications:
  sleep:
    cli: {low: 24h, high: "0"}
lint:
  enabled: [eslint@8.57.0]
  definitions:
    - name: eslint
      files: [javascript]
      commands:
        - name: lint
          output: sarif
          run: eslint ${target}
          success_codes: [0, 1]
          version: ">=8.0.0"
  files:
    - name: javascript
      extensions: [js]
actions:
  enabled: [nightly]
  definitions:
    - id: nightly
      run: echo hi
      triggers:
        - schedule: 0 0 3 * * *
runtimes:
  enabled: [node@18.12.1]
  definitions:
    - type: node
      shims: [node]
downloads:
  - name: gh
    downloads: [{url: "https://example.invalid/gh"}]
repo:
  torvy_branch: main
daemon:
  check_for_upgrades: false
plugins:
  sources: [{id: torvy, uri: "https://example.invalid/plugins", ref: v1}]
api:
  address: api.example.invalid
merge:
  required_statuses: [ci]
cli:
  version: 1.22.2
version: "0.1"
)");
  // Some YAML readers take a bare `off` as a boolean; here it has to arrive as the enum value.
  EXPECT_EQ(config.telemetry(), proto::v1::TELEMETRY_LEVEL_OFF);
  // The document sets this field to false, which is also what an unset field reads as, so presence
  // is what gets tested.
  EXPECT_TRUE(config.daemon().has_check_for_upgrades());
  EXPECT_EQ(config.actions().definitions(0).triggers(0).schedule().cron(),
            "0 0 3 * * *");
  EXPECT_EQ(config.runtimes().definitions(0).shims(0).target(), "node");

  Actions::ValidateDefinitions(config.actions());
  Lint::CheckEnabledAndDisabled(config);
  Tools::PostMerge(config);
  Tools::Validate(config);
  Runtimes::Validate(config);
  EXPECT_EQ(config.runtimes().definitions(0).version(), "18.12.1");

  std::string out = base::ToYamlString(config);
  std::vector<std::string> keys = {
      "version:", "cli:",           "daemon:",    "plugins:",  "api:",
      "merge:",   "repo:",          "downloads:", "runtimes:", "actions:",
      "lint:",    "notifications:", "telemetry:"};
  size_t last = 0;
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    // The leading newline restricts the match to unindented keys, so the `version:` inside a tool
    // or linter is skipped. The top-level `version:` comes first with no newline before it and
    // needs the plain search.
    size_t at = out.find("\n" + key);
    if (key == "version:") at = out.find(key);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GE(at, last) << out;
    last = at;
  }
  // tools is checked for presence alone, so its place in the printed order is left open.
  EXPECT_NE(out.find("tools:"), std::string::npos);
}

TEST(ConfigTest, DocumentErrorsAreReportedTogetherInTheirWords) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  // The expected texts are fragments, free of header and position. Names are echoed as written:
  // the linter `Python` and the tool `python` are both refused for clashing with a runtime, each
  // message keeping its own spelling.
  const Case cases[] = {
      {"lint:\n  disabled: [eslint@8.0.0]\n",
       "disabled entry 'eslint@8.0.0' should not include a version"},
      {"lint:\n  definitions: [{name: Python}]\n",
       "linter 'Python' cannot share a name with the 'Python' runtime"},
      {"lint:\n  definitions: [{name: x, commands: [{version: banana}]}]\n",
       "version 'banana' is not a valid semver range"},
      {"lint:\n  enabled: [{a: {}, b: {}}]\n",
       "Expected only a single key in enabled array"},
      {"actions:\n  definitions: [{id: a, triggers: [{schedule: -5m}]}]\n",
       "has a negative duration for schedule: -5m"},
      {"actions:\n  definitions: [{id: a, triggers: [{schedule: '*/5 * * * "
       "*'}]}]\n",
       "has an invalid format for schedule: '*/5 * * * *'"},
      {"runtimes:\n  enabled: [node@<18.0.0]\n",
       "Operator must be '=', '>' or '>='"},
      {"runtimes:\n  enabled: [foo@1.0.0]\n",
       "'foo' is not a supported runtime"},
      {"tools:\n  definitions: [{name: python}]\n",
       "tool 'python' cannot share a name with the 'python' runtime"},
      {"tools:\n  definitions: [{name: ../evil}]\n",
       "tool name '../evil' may not contain"},
      {"notifications:\n  sleep:\n    cli: {urgent: 1h}\n",
       "'urgent' is not a valid priority"},
      {"notifications:\n  sleep: 24h\n",
       "The top level of a notification config should be a map"},
      {"notifications:\n  sleep:\n    desktop: {low: 1h}\n",
       "'desktop' is not a valid client type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_THAT(ParseError(c.yaml), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace torvy::cli::config
