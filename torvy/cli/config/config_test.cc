#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/to_yaml.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/cli/config/actions.h"
#include "torvy/cli/config/lint.h"
#include "torvy/cli/config/notifications.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/config/runtimes.h"
#include "torvy/cli/config/tools.h"

namespace torvy::cli::config {
namespace {

using proto::v1::TorvyConfig;
using ::testing::HasSubstr;

TorvyConfig Parse(const std::string& yaml) {
  base::YamlParser parser;
  base::YamlValidator validator;
  Lint::AddHandler(parser, validator);
  Actions::AddHandler(parser, validator);
  Runtimes::AddOverrideHandler(parser, validator);
  Notifications::AddHandler(parser, validator, false);
  Tools::AddHandler(parser, validator);
  TorvyConfig config;
  base::MergeFromYamlString(
      config, ".torvy/torvy.yaml", yaml,
      {.parser = &parser, .validator = &validator, .keep_positions = true});
  return config;
}

std::string ParseError(const std::string& yaml) {
  try {
    Parse(yaml);
  } catch (const base::YamlParseException& e) {
    return e.what();
  }
  return "";
}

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
  EXPECT_EQ(config.telemetry(), proto::v1::TELEMETRY_LEVEL_OFF);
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
    size_t at = out.find("\n" + key);
    if (key == "version:") at = out.find(key);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GE(at, last) << out;
    last = at;
  }
  EXPECT_NE(out.find("tools:"), std::string::npos);
}

TEST(ConfigTest, DocumentErrorsAreReportedTogetherInTheirWords) {
  struct Case {
    std::string yaml;
    std::string message;
  };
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

TEST(ConfigTest, EnableLinterToolsIsIdempotent) {
  TorvyConfig config = Parse(R"(
lint:
  enabled: [ruff@0.2.0]
  definitions:
    - name: ruff
      tools: [ruff, isort]
      extra_packages: [plugin@1.0.0]
tools:
  definitions:
    - {name: ruff, package: ruff, known_good_version: 0.1.0, shims: [ruff]}
    - {name: isort, package: isort, known_good_version: 5.0.0, shims: [isort]}
)");
  Lint::CheckEnabledAndDisabled(config);
  Lint::EnableLinterTools(config);
  Lint::EnableLinterTools(config);
  const auto& ruff = config.tools().definitions(0);
  EXPECT_EQ(config.lint().definitions(0).main_tool(), "ruff");
  EXPECT_EQ(ruff.version(), "0.2.0");
  EXPECT_EQ(ruff.enabled_status(),
            tools::proto::v1::ENABLED_STATUS_IMPLICIT_MAIN);
  ASSERT_EQ(ruff.extra_packages_size(), 1);
  EXPECT_EQ(ruff.extra_packages(0), "plugin@1.0.0!");
  EXPECT_EQ(config.tools().definitions(1).version(), "5.0.0");
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PathsTest, CacheRootFollowsTheEnvironment) {
  auto tmp = std::filesystem::temp_directory_path() / "torvy-config-paths-test";
  std::filesystem::remove_all(tmp);
  const std::string t = tmp.string();
  const std::string h = t + "/h", c_dir = t + "/c", x = t + "/x", td = t + "/t";
  struct Case {
    const char* torvy_cache;
    const char* xdg;
    const char* home;
    const char* test_tmpdir;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"", nullptr, h.c_str(), nullptr, tmp / "h/.cache/torvy"},
      {c_dir.c_str(), x.c_str(), nullptr, nullptr, tmp / "c/"},
      {nullptr, x.c_str(), h.c_str(), nullptr, tmp / "x/torvy"},
      {nullptr, nullptr, nullptr, td.c_str(), tmp / "t/.cache/torvy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.string());
    ScopedEnv a("TORVY_CACHE", c.torvy_cache), b("XDG_CACHE_HOME", c.xdg),
        d("HOME", c.home), e("TEST_TMPDIR", c.test_tmpdir);
    EXPECT_EQ(GetCacheDir(), c.expected);
    EXPECT_TRUE(std::filesystem::is_directory(c.expected));
  }
  {
    ScopedEnv a("TORVY_CACHE", nullptr), b("XDG_CACHE_HOME", nullptr),
        d("HOME", nullptr), e("TEST_TMPDIR", nullptr);
    EXPECT_THROW(GetCacheDir(), base::UserException);
  }
  std::filesystem::remove_all(tmp);
}

TEST(PathsTest, ClientAddressPrefersThePortFile) {
  auto dir = std::filesystem::temp_directory_path() / "torvy-config-addr-test";
  std::filesystem::create_directories(dir);
  Paths paths;
  paths.daemon_socket = dir / "server.socket";
  paths.daemon_port = dir / "server.port";
  paths.daemon_port_lock = dir / "server.port.lock";
  std::filesystem::remove(paths.daemon_port);
  EXPECT_EQ(GetAddressForClient(paths), "unix:" + paths.daemon_socket.string());
  { std::ofstream(paths.daemon_port) << "40123\n"; }
  EXPECT_EQ(GetAddressForClient(paths), "localhost:40123");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace torvy::cli::config
