#include "torvy/cli/plugins/plugin_version.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/cli/plugins/plugin_ref.h"

namespace torvy::cli::plugins {
namespace {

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

TEST_F(DefaultPluginSourceTest, PinnedRefThatBreaksTheYamlThrows) {
  ::setenv("TORVY_PLUGIN_REF", "[unclosed", 1);
  EXPECT_THROW(DefaultPluginSource(Latest(std::nullopt)),
               base::YamlParseException);
}

}  // namespace
}  // namespace torvy::cli::plugins
