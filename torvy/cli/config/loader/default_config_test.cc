/*
 * Pins down the built-in configuration and two small rules applied to configurations. LoadDefault
 * is called once without a user configuration and once with one, and the returned message is read
 * by list index, so reordering a default list changes which entry an expectation looks at.
 * PropagatePluginUrl is checked through its in-place effect on a hand-built configuration, and
 * ValidateRepo through the optional error text it returns, where nullopt means accepted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torvy/cli/config/loader/config_manager.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/config/proto/v1/user.pb.h"
#include "torvy/repo/proto/v1/repo.pb.h"

namespace torvy::cli::config {
namespace {

using proto::v1::TorvyConfig;

TEST(LoadDefaultTest, HoldsTheBuiltInDownloadsRuntimesAndActions) {
  const TorvyConfig defaults = LoadDefault(nullptr);
  std::vector<std::string> downloads;
  for (const auto& d : defaults.downloads()) downloads.push_back(d.name());
  EXPECT_EQ(downloads, (std::vector<std::string>{"git-bash", "ruby-install",
                                                 "composer", "phive"}));
  // Index 1 is "ruby-install" and index 2 "composer" in the name list checked above. at() requires
  // the key, so a missing "windows" entry does not pass as a default value.
  EXPECT_EQ(defaults.downloads(1).downloads(0).os().at("windows"), "");
  EXPECT_EQ(defaults.downloads(1).downloads(0).strip_components(), 1u);
  EXPECT_EQ(defaults.downloads(2).downloads(0).gpg(), "CBB3D576F2A0946F");

  // Fatal on a mismatch, because the accesses to definitions(0) through definitions(2) below would
  // run past a shorter list.
  ASSERT_EQ(defaults.runtimes().definitions_size(), 3);
  EXPECT_EQ(defaults.runtimes().definitions(0).known_good_version(), "2.40.1");
  EXPECT_EQ(defaults.runtimes().definitions(0).shims_size(), 3);
  // The system's Node.js, for the npm linters: no download of its own.
  EXPECT_EQ(defaults.runtimes().definitions(1).known_good_version(),
            ">=18.0.0");
  EXPECT_TRUE(defaults.runtimes().definitions(1).download().empty());
  EXPECT_EQ(
      defaults.runtimes().definitions(2).version_commands(0).parse_regex(),
      "PHP ${short_semver}");

  std::vector<std::string> actions;
  for (const auto& a : defaults.actions().definitions()) {
    actions.push_back(a.id());
    // An unset field would simply read as its default, so presence is required too: each default
    // action has to state the value false itself.
    EXPECT_TRUE(a.has_notify_on_error() && !a.notify_on_error()) << a.id();
    // Comparing two booleans tests both directions: `enabled` must be present on each other action
    // and absent on "torvy-upgrade-available". Its value is not looked at.
    EXPECT_EQ(a.has_enabled(), a.id() != "torvy-upgrade-available") << a.id();
  }
  EXPECT_EQ(actions,
            (std::vector<std::string>{
                "torvy-cache-prune", "torvy-upgrade-available",
                "torvy-share-with-everyone", "torvy-single-player-auto-upgrade",
                "torvy-single-player-auto-on-upgrade", "torvy-whoami"}));
  // The folded plain scalar reads as one line.
  EXPECT_EQ(defaults.actions().definitions(3).run(),
            "torvy upgrade cli --single-player-only -n --no-progress "
            "--on-upgrade=false --allow-daemon-start=false");

  // 4194304 is 4 * 1024 * 1024.
  EXPECT_EQ(defaults.lint().default_max_file_size(), 4194304u);
  // setup.cfg, pyproject.toml and tox.ini: a tool's own section in them
  // is the evidence that the project uses it.
  ASSERT_EQ(defaults.lint().shared_configs_size(), 3);
  // The doubled backslashes are C++ escapes. The first alternative captures "flake8" from
  // "[flake8]"; for "[tool.black]" it fails at the dot, and the second one captures "black".
  EXPECT_EQ(defaults.lint().shared_configs(0).regex(),
            "(?:\\[|\\[tools?.)([a-zA-Z0-9-_]*)\\]");
  EXPECT_EQ(defaults.lint().shared_configs(2).file(), "tox.ini");
  EXPECT_EQ(defaults.lint().bazel().paths().workspace_size(), 3);
  EXPECT_EQ(defaults.notifications().sleep().at("cli").priority().at("low"),
            "24h");
  // No user configuration was passed in, so the daemon section stays absent; the next test covers
  // the other case.
  EXPECT_FALSE(defaults.has_daemon());
}

TEST(LoadDefaultTest, TakesTheUserDaemonSection) {
  auto user = std::make_shared<proto::v1::UserConfig>();
  user->mutable_daemon()->set_log_level(process::proto::v1::LOG_LEVEL_DEBUG);
  EXPECT_EQ(LoadDefault(user).daemon().log_level(),
            process::proto::v1::LOG_LEVEL_DEBUG);
}

// Definition 0 has a name but no URL and takes the one of the configuration; definition 1 already
// has its own and keeps it.
TEST(PropagatePluginUrlTest, FillsOnlyEmptyUrls) {
  TorvyConfig config;
  config.set_plugin_url("https://a");
  config.mutable_lint()->add_definitions()->set_name("x");
  auto* own = config.mutable_lint()->add_definitions();
  own->set_plugin_url("https://b");
  PropagatePluginUrl(config);
  EXPECT_EQ(config.lint().definitions(0).plugin_url(), "https://a");
  EXPECT_EQ(config.lint().definitions(1).plugin_url(), "https://b");
}

// All three parts or none are accepted. The failing rows cover both wordings of the message:
// plural for two missing parts, singular for one.
TEST(ValidateRepoTest, HostOwnerAndNameGoTogether) {
  struct Case {
    const char* host;
    const char* owner;
    const char* name;
    std::optional<std::string> expected;
  } cases[] = {
      {"", "", "", std::nullopt},
      {"h", "o", "n", std::nullopt},
      {"h", "", "",
       "'owner', 'name' are not set; either set them or do not set 'repo'"},
      {"h", "o", "", "'name' is not set; either set it or do not set 'repo'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.value_or("accepted"));
    repo::proto::v1::Repo repo;
    repo.set_host(c.host);
    repo.set_owner(c.owner);
    repo.set_name(c.name);
    // Comparing the optionals checks both whether there is an error and its exact text.
    EXPECT_EQ(ValidateRepo(repo), c.expected);
  }
}

}  // namespace
}  // namespace torvy::cli::config
