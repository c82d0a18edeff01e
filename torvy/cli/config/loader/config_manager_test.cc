/*
 * Loads configurations from real files in a temporary repository and checks which layer wins and
 * which error is reported. The fixture points the cache into the same temporary directory, and its
 * helpers write YAML into the settings directory, load it and return either the result or the
 * error text. Bad versions such as 0.2 serve as probes: a file holding one would fail the load if
 * it were read, so success shows that it was not.
 */
#include "torvy/cli/config/loader/config_manager.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/cli/config/config_testing.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/config/proto/v1/user.pb.h"

namespace torvy::cli::config {
namespace {

namespace fs = std::filesystem;
using proto::v1::TorvyConfig;
using ::testing::HasSubstr;

// The members are initialized in declaration order, before the constructor body runs. dir_ must
// stay first, since the cache path is derived from it.
class ConfigManagerTest : public ::testing::Test {
 protected:
  ConfigManagerTest() {
    paths_.repo_root = dir_.path() / "repo";
    paths_.settings_dir = paths_.repo_root / ".torvy";
    fs::create_directories(paths_.settings_dir);
  }
  // Opening the stream truncates, so writing the same name again replaces the file. The temporary
  // stream closes at the end of the statement, so the text is on disk before a load.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(paths_.settings_dir / name) << text;
  }
  // context_ is shared by the loads of one test and is not cleared between them.
  TorvyConfig Load(std::shared_ptr<const proto::v1::UserConfig> user = {}) {
    return ConfigManager::LoadTorvy(paths_, user, &context_);
  }
  std::string LoadError() {
    return testing::ParseErrorOf([&] { Load(); });
  }
  // The pointer leads into config, so config must outlive it; null means that no action has the
  // id.
  const proto::v1::ActionDefinition* Action(const TorvyConfig& config,
                                            const std::string& id) {
    for (const auto& action : config.actions().definitions()) {
      if (action.id() == id) return &action;
    }
    return nullptr;
  }

  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("config-manager-test");
  testing::ScopedEnv cache_{"TORVY_CACHE", (dir_.path() / "cache").c_str()};
  testing::ScopedEnv plugins_cache_{"TORVY_PLUGINS_CACHE", nullptr};
  Paths paths_;
  ConfigContext context_;
};

TEST_F(ConfigManagerTest, WithoutRepositoryFileTheDefaultsAreReturned) {
  // The unsupported version would make the load fail if this file were parsed without a torvy.yaml
  // beside it.
  Write("user_torvy.yaml", "version: 0.2\n");
  const TorvyConfig config = Load();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
      config, LoadDefault(nullptr)));
  EXPECT_EQ(config.plugins().sources_size(), 0);
  EXPECT_TRUE(context_.linter_sources.empty());
  // The plugins directory is created only once there are sources to load, which the early return
  // does not reach.
  EXPECT_FALSE(fs::exists(paths_.settings_dir / "plugins"));
}

TEST_F(ConfigManagerTest, RepositoryFileErrors) {
  struct Case {
    std::string yaml;
    std::string message;
  } cases[] = {
      {"version: 0.2\n",
       "config version '0.2' is not supported, please set to '0.1'"},
      {"cli: {version: 1.0.0}\n",
       "missing config version, please add 'version: 0.1'"},
      {"version: 0.1\nrepo:\n  repo:\n    host: github.com\n",
       "'owner', 'name' are not set; either set them or do not set 'repo'"},
      {"version: 0.1\nlint:\n  ignore:\n    - paths:\n        - **/*.md\n",
       "Double-quote all string literals that start with a **"},
  };
  // The cases cover an unsupported version, a missing version, a partly filled repo block and an
  // unquoted ** that YAML reads as an alias.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Write("torvy.yaml", c.yaml);
    EXPECT_THAT(LoadError(), HasSubstr(c.message));
  }
}

TEST_F(ConfigManagerTest, OnlyUserTorvyYamlIsReadWhenBothExist) {
  Write("torvy.yaml", "version: 0.1\n");
  Write("user.yaml", "version: 0.2\n");
  Write("user_torvy.yaml", "version: 0.1\napi: {address: https://u}\n");
  // user.yaml holds a bad version at this point, so a successful load shows that it was ignored.
  EXPECT_EQ(Load().api().address(), "https://u");
  fs::remove(paths_.settings_dir / "user_torvy.yaml");
  // With the preferred file gone, the same user.yaml is now parsed and its version is refused.
  EXPECT_THAT(LoadError(), HasSubstr("'0.2' is not supported"));
}

// The issue's end state: a repository with only .torvy/torvy.yaml loads a
// complete configuration, the built-in default plugin included, offline.
TEST_F(ConfigManagerTest, RepositoryFileAloneLoadsTheDefaultPlugin) {
  Write("torvy.yaml", "version: 0.1\napi: {address: https://r}\n");
  const TorvyConfig config = Load();
  ASSERT_GE(config.plugins().sources_size(), 1);
  EXPECT_EQ(config.plugins().sources(0).id(), "torvy");
  // The repository file lists no plugins, so this source can only come from the implicit loading
  // step.
  EXPECT_TRUE(config.plugins().sources(0).implicit());
  EXPECT_EQ(config.api().address(), "https://r");
  EXPECT_EQ(config.downloads_size(), 4);
  // No action was configured here; the flag is present because completion fills it in where it is
  // absent.
  for (const auto& action : config.actions().definitions()) {
    EXPECT_TRUE(action.has_notify_on_error()) << action.id();
  }
  EXPECT_TRUE(fs::exists(paths_.settings_dir / "plugins"));
  EXPECT_GT(config.lint().definitions_size(), 0);
  // Equal sizes mean that every linter definition was supplied by a plugin and none went
  // unrecorded.
  EXPECT_EQ(context_.linter_sources.size(),
            static_cast<size_t>(config.lint().definitions_size()));
  for (const auto& [name, spec] : context_.linter_sources) {
    EXPECT_EQ(spec.id, "torvy") << name;
  }
}

// A definition that parses and merges but fails validation: the merged
// configuration reaches the question either way, and only an accepted one
// is validated.
TEST_F(ConfigManagerTest, LoadTorvyIfValidatesOnlyWhatIsWanted) {
  // The linter "mine" has regex output but no parse_regex, which parsing accepts and only
  // validation rejects.
  Write("torvy.yaml", R"(version: 0.1
cli:
  options: [{commands: [ALL], args: --ci}]
lint:
  definitions:
    - name: mine
      commands:
        - {name: lint, output: regex, run: r, success_codes: [0]}
)");
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept);
    int asked = 0;
    auto wanted = [&](const TorvyConfig& merged) {
      ++asked;
      // The single option comes from the repository file, so its layer is merged before the
      // question is asked.
      EXPECT_EQ(merged.cli().options_size(), 1);
      // The default plugin's definitions are merged in already.
      EXPECT_GT(merged.lint().definitions_size(), 1);
      return accept;
    };
    if (accept) {
      EXPECT_THAT(testing::ParseErrorOf([&] {
                    ConfigManager::LoadTorvyIf(paths_, nullptr, nullptr,
                                               wanted);
                  }),
                  HasSubstr("[mine] [lint] parse_regex must be set"));
    } else {
      // Declining gives an empty result and no exception, although the configuration is invalid.
      EXPECT_EQ(ConfigManager::LoadTorvyIf(paths_, nullptr, nullptr, wanted),
                std::nullopt);
    }
    // The filter is asked exactly once, whether it accepts or declines.
    EXPECT_EQ(asked, 1);
  }
  // LoadTorvy accepts unconditionally, so it runs into the same validation error.
  EXPECT_THAT(LoadError(), HasSubstr("[mine] [lint] parse_regex must be set"));
}

// Each case sets one mix of the action lists and the daemon setting. A daemon value of false beats
// the enabled list, whether it comes from the repository file or the user's configuration; without
// a daemon value the lists decide; with neither the flag stays unset.
TEST_F(ConfigManagerTest, UpgradeActionFollowsCheckForUpgrades) {
  struct Case {
    std::string yaml;
    bool user_checks;  // user file of the cache root sets it false
    std::optional<bool> expected;
  } cases[] = {
      {"actions: {enabled: [torvy-upgrade-available]}\n"
       "daemon: {check_for_upgrades: false}\n",
       false, false},
      {"actions: {enabled: [torvy-upgrade-available]}\n", true, false},
      {"actions: {disabled: [torvy-upgrade-available]}\n", false, false},
      {"actions: {enabled: [torvy-upgrade-available]}\n", false, true},
      {"api: {}\n", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Write("torvy.yaml", "version: 0.1\n" + c.yaml);
    auto user = std::make_shared<proto::v1::UserConfig>();
    if (c.user_checks) user->mutable_daemon()->set_check_for_upgrades(false);
    const TorvyConfig config = Load(user);
    const auto* action = Action(config, "torvy-upgrade-available");
    ASSERT_NE(action, nullptr);
    // Comparing optionals keeps an unset flag apart from an explicit false, which the last case
    // depends on.
    EXPECT_EQ(
        action->has_enabled() ? std::optional(action->enabled()) : std::nullopt,
        c.expected);
  }
}

}  // namespace
}  // namespace torvy::cli::config
