/*
 * Tests the choice of the default plugin source and the look-up of a plugin's latest release. The
 * first fixture replaces the look-up with a lambda, so those tests use no network and steer the
 * result through TORVY_PLUGIN_REF. The second runs the real look-up against a local HTTP server
 * and hands out plugin archives built in memory. The last test joins both halves through the
 * overload that takes a runner.
 */
#include "torvy/cli/plugins/plugin_version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/net/test_http_server.h"
#include "torvy/cli/plugins/plugin_ref.h"
#include "torvy/cli/plugins/plugin_test_util.h"
#include "torvy/cli/releases/release_lookup.h"

namespace torvy::cli::plugins {
namespace {

namespace fs = std::filesystem;

// The environment belongs to the whole process, so the variable is cleared before each test,
// against a value from the caller's shell, and after it, against leaking into later tests.
class DefaultPluginSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("TORVY_PLUGIN_REF"); }
  void TearDown() override { ::unsetenv("TORVY_PLUGIN_REF"); }

  // Builds a look-up that answers with `version`, or nothing. The range it reports, >=99.0.0, is
  // there to be ignored: DefaultPluginSource() reads only the version.
  LatestPluginVersionLookup Latest(std::optional<std::string> version) {
    return [this, version](
               std::string_view uri) -> std::optional<LatestPluginVersion> {
      asked_uri_ = std::string(uri);
      if (!version) return std::nullopt;
      return LatestPluginVersion{*version, ">=99.0.0"};
    };
  }

  // Stays empty until the look-up is called, which lets a test prove that it was not.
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
    // The optional fields must be absent, not merely set to a default value.
    EXPECT_FALSE(source->has_implicit());
    EXPECT_FALSE(source->has_original_ref());
  }
}

TEST_F(DefaultPluginSourceTest, NoReleaseGivesNothing) {
  EXPECT_FALSE(DefaultPluginSource(Latest(std::nullopt)).has_value());
}

TEST_F(DefaultPluginSourceTest, PinnedRefIsUsedUnchanged) {
  ::setenv("TORVY_PLUGIN_REF", "v1.0.0", 1);
  // The look-up has no release to give, so the ref can come only from the environment. v1.0.0 is
  // below the minimum and still is not raised.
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
  // Keeps the plugin cache inside this test's own temporary directory, so an archive cached by
  // another run cannot stand in for the one served here.
  void SetUp() override {
    ::setenv("TORVY_PLUGINS_CACHE", (tmp_.path() / "cache").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TORVY_PLUGINS_CACHE"); }

  // Sends API requests to the local server, while the repository's address keeps the github.com
  // domain that the look-up checks for.
  GetReleaseRunner Runner() {
    return GetReleaseRunner(nullptr, {.api_base = server_.Url(""),
                                      .timeout = std::chrono::seconds(5)});
  }

  // Serves the plugin archive of every release with `plugin_yaml` (no
  // plugin file when empty).
  DownloaderFactory Archives(const std::string& plugin_yaml) {
    // Entries sit under one top directory, as in the code host's archives. With an empty
    // `plugin_yaml` the archive is still a valid zip, but holds just a README.
    const std::string zip =
        ZipBytes({{plugin_yaml.empty() ? "plugins-2.0.0/README"
                                       : "plugins-2.0.0/plugin.yaml",
                   plugin_yaml.empty() ? "none" : plugin_yaml}});
    // The zip is captured by value because the factory outlives this call. `urls_` collects the
    // requested addresses.
    return [this, zip](std::string url) {
      return std::make_unique<BytesDownloader>(std::move(url), zip, &urls_);
    };
  }

  static constexpr char kUri[] = "https://github.com/acme/plugins";
  net::testing::TestHttpServer server_;
  std::vector<std::string> urls_;
  base::AutoDeleteDir tmp_ = base::AutoDeleteDir::Create("latest_test");
};

TEST_F(GetLatestPluginVersionTest, ReadsTheRequirementAtTheRelease) {
  server_.Serve("/repos/acme/plugins/releases/latest",
                {.body = R"({"tag_name": "v2.0.0"})"});
  auto runner = Runner();
  auto latest = GetLatestPluginVersion(
      runner, tmp_.path(), kUri,
      Archives("version: '0.1'\nrequired_torvy_version: '>=99.0.0'\n"));
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->version, "v2.0.0");
  // Reported even though this program is outside the range.
  EXPECT_EQ(latest->required_torvy_version, ">=99.0.0");
  EXPECT_THAT(urls_, ::testing::ElementsAre(
                         "https://github.com/acme/plugins/archive/v2.0.0.zip"));
}

TEST_F(GetLatestPluginVersionTest, NothingWithoutReleaseOrPluginFile) {
  auto runner = Runner();
  // No release at all: the code host answers 404 to both questions.
  EXPECT_FALSE(GetLatestPluginVersion(runner, tmp_.path(), kUri,
                                      Archives("version: '0.1'\n"))
                   .has_value());
  // No download was tried: the failed release look-up ended the call first.
  EXPECT_TRUE(urls_.empty());
  server_.Serve("/repos/acme/plugins/releases/latest",
                {.body = R"({"tag_name": "v2.0.0"})"});
  // Now the release is found and its archive fetched, so the empty result comes from the load that
  // finds no plugin.yaml.
  EXPECT_FALSE(GetLatestPluginVersion(runner, tmp_.path(), kUri, Archives(""))
                   .has_value());
}

TEST_F(GetLatestPluginVersionTest, DefaultSourceFromTheCodeHost) {
  ::unsetenv("TORVY_PLUGIN_REF");
  // The default plugins come from the program's own files: only the
  // release lookup goes to the (fake) code host.
  server_.Serve("/repos/torvy-io/plugins/releases/latest",
                {.body = R"({"tag_name": "v1.0.0"})"});
  auto runner = Runner();
  auto source = DefaultPluginSource(runner, tmp_.path());
  // A value here also shows that the default plugin loaded, since a failed load would have given
  // no release and hence no source.
  ASSERT_TRUE(source.has_value());
  // The served v1.0.0 is below the minimum and is raised to it.
  EXPECT_EQ(source->ref(), kMinimumCompatibleRef);
  EXPECT_EQ(server_.request_count(), 1u);
}

}  // namespace
}  // namespace torvy::cli::plugins
