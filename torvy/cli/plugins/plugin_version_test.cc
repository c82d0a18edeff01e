#include "torvy/cli/plugins/plugin_version.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/process/execute.h"
#include "torvy/cli/plugins/plugin_ref.h"

namespace torvy::cli::plugins {
namespace {

namespace fs = std::filesystem;

class DefaultPluginSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("TORVY_PLUGIN_REF"); }
  void TearDown() override { ::unsetenv("TORVY_PLUGIN_REF"); }

  LatestPluginVersionLookup Latest(std::optional<std::string> version) {
    return [this, version](
               std::string_view uri) -> std::optional<LatestPluginVersion> {
      asked_uri_ = std::string(uri);
      if (!version) return std::nullopt;
      return LatestPluginVersion{*version, ">=99.0.0"};
    };
  }

  std::string asked_uri_;
};

TEST_F(DefaultPluginSourceTest, LatestReleaseRaisedToMinimum) {
  struct Case {
    const char* latest;
    const char* ref;
  } cases[] = {{"v1.1.0", "v1.2.1"},
               {"v1.2.1-rc.1", "v1.2.1"},
               {"v1.3.0", "v1.3.0"},
               {"main", "main"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latest);
    auto source = DefaultPluginSource(Latest(c.latest));
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(asked_uri_, kDefaultPluginsRepoUrl);
    EXPECT_EQ(source->id(), "torvy");
    EXPECT_EQ(source->uri(), kDefaultPluginsRepoUrl);
    EXPECT_EQ(source->ref(), c.ref);
    EXPECT_FALSE(source->has_implicit());
    EXPECT_FALSE(source->has_original_ref());
  }
}

TEST_F(DefaultPluginSourceTest, NoReleaseGivesNothing) {
  EXPECT_FALSE(DefaultPluginSource(Latest(std::nullopt)).has_value());
}

TEST_F(DefaultPluginSourceTest, PinnedRefIsUsedUnchanged) {
  ::setenv("TORVY_PLUGIN_REF", "v1.0.0", 1);
  auto source = DefaultPluginSource(Latest(std::nullopt));
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->ref(), "v1.0.0");
  EXPECT_TRUE(asked_uri_.empty());  // no lookup when pinned
}

TEST_F(DefaultPluginSourceTest, EmptyPinnedRefCountsAsUnset) {
  ::setenv("TORVY_PLUGIN_REF", "", 1);
  auto source = DefaultPluginSource(Latest("v1.4.0"));
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->ref(), "v1.4.0");
}

TEST_F(DefaultPluginSourceTest, PinnedRefStaysOneValue) {
  // Text that YAML would read as structure is kept as the ref, and adds no
  // fields.
  ::setenv("TORVY_PLUGIN_REF", "v1\n    local: /elsewhere", 1);
  auto source = DefaultPluginSource(Latest(std::nullopt));
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->ref(), "v1\n    local: /elsewhere");
  EXPECT_TRUE(source->local().empty());
}

class GetLatestPluginVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TORVY_PLUGINS_CACHE", (tmp_.path() / "cache").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TORVY_PLUGINS_CACHE"); }

  // A bare repository whose tag v2.0.0 holds `plugin_yaml` (none when
  // empty); returns its file:// uri.
  std::string MakeRelease(const std::string& plugin_yaml) {
    const fs::path work = tmp_.path() / "work";
    fs::create_directories(work);
    auto git = [&work](std::vector<std::string> args) {
      std::vector<std::string> words = {"git", "-c", "user.name=t", "-c",
                                        "user.email=t@example.com"};
      words.insert(words.end(), args.begin(), args.end());
      base::ExecuteOptions options;
      options.run_from = work.string();
      options.capture_stdout = true;
      options.capture_stderr = true;
      ASSERT_EQ(base::Execute(words, options).exit_code, 0);
    };
    git({"init", "-q"});
    std::ofstream(work / (plugin_yaml.empty() ? "README" : "plugin.yaml"))
        << (plugin_yaml.empty() ? "none" : plugin_yaml);
    git({"add", "-A"});
    git({"commit", "-q", "-m", "release"});
    git({"tag", "v2.0.0"});
    return "file://" + work.string();
  }

  base::AutoDeleteDir tmp_ = base::AutoDeleteDir::Create("latest_test");
};

TEST_F(GetLatestPluginVersionTest, ReadsTheRequirementAtTheRelease) {
  const std::string uri =
      MakeRelease("version: '0.1'\nrequired_torvy_version: '>=99.0.0'\n");
  std::string asked;
  auto latest = GetLatestPluginVersion(
      [&asked](std::string_view u) -> std::optional<std::string> {
        asked = std::string(u);
        return "v2.0.0";
      },
      tmp_.path(), uri);
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(asked, uri);
  EXPECT_EQ(latest->version, "v2.0.0");
  // Reported even though this program is outside the range.
  EXPECT_EQ(latest->required_torvy_version, ">=99.0.0");
}

TEST_F(GetLatestPluginVersionTest, NothingWithoutReleaseOrPluginFile) {
  const std::string uri = MakeRelease("");
  auto none = [](std::string_view) -> std::optional<std::string> {
    return std::nullopt;
  };
  EXPECT_FALSE(GetLatestPluginVersion(none, tmp_.path(), uri).has_value());
  auto release = [](std::string_view) -> std::optional<std::string> {
    return "v2.0.0";
  };
  EXPECT_FALSE(GetLatestPluginVersion(release, tmp_.path(), uri).has_value());
}

}  // namespace
}  // namespace torvy::cli::plugins
