/*
 * Checks the two source rules and the ref parsing they rest on, using configurations built in
 * memory. Because both rules read an environment variable, each test that calls them first pins it
 * with ScopedEnv, so the result does not depend on the shell that runs the tests. The last test
 * runs both rules in sequence to show which values switch them off.
 */
#include "torvy/cli/plugins/plugin_ref.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "torvy/cli/config/proto/v1/torvy.pb.h"

namespace torvy::cli::plugins {
namespace {

using config::proto::v1::TorvyConfig;

// Sets a variable, or removes it when `value` is null, for the lifetime of the object, then
// restores the earlier state, including "not set".
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because the pointer from getenv() may become invalid once the
    // variable is changed.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// "v2" is incomplete and "3f2a9c1d" has the form of a commit hash, so neither is a version. The
// pre-release suffix survives parsing.
TEST(TryParseRefAsVersionTest, ReadsVersionsWithAndWithoutV) {
  struct Case {
    const char* ref;
    std::optional<std::string> version;
  } cases[] = {
      {"v1.4.0", "1.4.0"},           {"1.4.0", "1.4.0"},
      {"v1.2.1-rc.1", "1.2.1-rc.1"}, {"main", std::nullopt},
      {"v2", std::nullopt},          {"", std::nullopt},
      {"3f2a9c1d", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto version = TryParseRefAsVersion(c.ref);
    // Fatal, because the comparison below dereferences both values.
    ASSERT_EQ(version.has_value(), c.version.has_value());
    if (version) {
      EXPECT_EQ(version->ToString(), *c.version);
    }
  }
}

// The rows fall into three groups: versions below the minimum, which are raised with their exact
// spelling kept; refs that are recent enough or not versions; and addresses that differ from the
// default by a slash, a suffix or letter case, which are left alone even at v1.0.0.
TEST(ConstrainPluginSourceRefsTest, RaisesOnlyOldVersionsOfTheDefaultRepo) {
  ScopedEnv env("TORVY_PLUGIN_REF_CONSTRAINT", nullptr);
  const std::string repo(kDefaultPluginsRepoUrl);
  struct Case {
    std::string uri;
    std::string ref;
    std::string want_ref;
    std::optional<std::string> want_original;
  } cases[] = {
      {repo, "v1.0.0", "v1.2.1", "v1.0.0"},
      {repo, "v1.2.1-rc.1", "v1.2.1", "v1.2.1-rc.1"},
      {repo, "1.1.9", "v1.2.1", "1.1.9"},
      {repo, "v1.2.1", "v1.2.1", std::nullopt},
      {repo, "v1.3.0", "v1.3.0", std::nullopt},
      {repo, "main", "main", std::nullopt},
      {repo, "0123abcd", "0123abcd", std::nullopt},
      {repo, "", "", std::nullopt},
      {repo + "/", "v1.0.0", "v1.0.0", std::nullopt},
      {repo + ".git", "v1.0.0", "v1.0.0", std::nullopt},
      {"HTTPS://GITHUB.COM/TORVY-IO/PLUGINS", "v1.0.0", "v1.0.0", std::nullopt},
      {"https://example.com/other", "v1.0.0", "v1.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri + "@" + c.ref);
    TorvyConfig config;
    auto* source = config.mutable_plugins()->add_sources();
    source->set_id("x");
    source->set_uri(c.uri);
    source->set_ref(c.ref);
    ConstrainPluginSourceRefs(config);
    EXPECT_EQ(config.plugins().sources(0).ref(), c.want_ref);
    // Checks presence and not just the value: a source that was not raised must have no
    // original_ref at all.
    ASSERT_EQ(config.plugins().sources(0).has_original_ref(),
              c.want_original.has_value());
    if (c.want_original) {
      EXPECT_EQ(config.plugins().sources(0).original_ref(), *c.want_original);
    }
  }
}

TEST(ConstrainPluginSourceRefsTest, CreatesPluginsSection) {
  ScopedEnv env("TORVY_PLUGIN_REF_CONSTRAINT", nullptr);
  TorvyConfig config;
  // There is no source to raise here; merely walking the list creates the section.
  ConstrainPluginSourceRefs(config);
  EXPECT_TRUE(config.has_plugins());
}

// Two sources are needed to show that the user's entries keep their order when the new one moves
// to the front.
TEST(ImplicitlyLoadPluginTest, AddsDefaultSourceFirst) {
  ScopedEnv env("TORVY_PLUGIN_REF_CONSTRAINT", nullptr);
  TorvyConfig config;
  auto* mine = config.mutable_plugins()->add_sources();
  mine->set_id("mine");
  mine->set_local("plugins/mine");
  auto* other = config.mutable_plugins()->add_sources();
  other->set_id("other");
  other->set_uri("https://example.com/other");
  other->set_ref("v1");

  ImplicitlyLoadPlugin(config);

  const auto& sources = config.plugins().sources();
  ASSERT_EQ(sources.size(), 3);
  EXPECT_EQ(sources[0].id(), "torvy");
  EXPECT_EQ(sources[0].uri(), kDefaultPluginsRepoUrl);
  EXPECT_EQ(sources[0].ref(), "v1.2.1");
  EXPECT_TRUE(sources[0].implicit());
  // The optional fields must remain unset, not merely false or empty, on the implicit entry.
  EXPECT_FALSE(sources[0].has_import_to_global());
  EXPECT_FALSE(sources[0].has_original_ref());
  EXPECT_TRUE(sources[0].local().empty());
  EXPECT_EQ(sources[1].id(), "mine");
  EXPECT_EQ(sources[1].local(), "plugins/mine");
  EXPECT_EQ(sources[2].id(), "other");
}

TEST(ImplicitlyLoadPluginTest, AddsToConfigWithoutPlugins) {
  ScopedEnv env("TORVY_PLUGIN_REF_CONSTRAINT", nullptr);
  TorvyConfig config;
  ImplicitlyLoadPlugin(config);
  ASSERT_EQ(config.plugins().sources_size(), 1);
  EXPECT_EQ(config.plugins().sources(0).ref(), "v1.2.1");
  EXPECT_TRUE(config.plugins().sources(0).implicit());
}

// The id is taken, so nothing is added, and the existing entry does not gain the implicit mark
// either.
TEST(ImplicitlyLoadPluginTest, KeepsAnySourceWithTheDefaultId) {
  ScopedEnv env("TORVY_PLUGIN_REF_CONSTRAINT", nullptr);
  TorvyConfig config;
  auto* fork = config.mutable_plugins()->add_sources();
  fork->set_id("torvy");
  fork->set_uri("https://example.com/fork");
  fork->set_ref("main");
  ImplicitlyLoadPlugin(config);
  ASSERT_EQ(config.plugins().sources_size(), 1);
  EXPECT_EQ(config.plugins().sources(0).uri(), "https://example.com/fork");
  EXPECT_FALSE(config.plugins().sources(0).has_implicit());
}

// An empty value counts as set but is not the exact word, so both rules stay active, as they do
// for other spellings.
TEST(PluginRefConstraintBypassTest, OnlyTheExactValueBypasses) {
  struct Case {
    const char* value;
    bool bypassed;
  } cases[] = {{"bypass", true},
               {"Bypass", false},
               {"BYPASS", false},
               {"", false},
               {"yes", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv env("TORVY_PLUGIN_REF_CONSTRAINT", c.value);
    TorvyConfig config;
    auto* source = config.mutable_plugins()->add_sources();
    // The id differs from the default one, so the second rule adds its own entry even though the
    // uri is the same.
    source->set_id("old");
    source->set_uri(std::string(kDefaultPluginsRepoUrl));
    source->set_ref("v1.0.0");
    ConstrainPluginSourceRefs(config);
    ImplicitlyLoadPlugin(config);
    // Under bypass, index 0 is still "old" at v1.0.0. Otherwise it is the inserted source, with
    // "old" pushed to index 1, hence the count of 2.
    EXPECT_EQ(config.plugins().sources(0).ref(),
              c.bypassed ? "v1.0.0" : "v1.2.1");
    EXPECT_EQ(config.plugins().sources_size(), c.bypassed ? 1 : 2);

    TorvyConfig empty;
    ConstrainPluginSourceRefs(empty);
    ImplicitlyLoadPlugin(empty);
    // From an empty configuration the bypass yields no source, and the rules yield just the
    // implicit one.
    EXPECT_EQ(empty.plugins().sources_size(), c.bypassed ? 0 : 1);
  }
}

}  // namespace
}  // namespace torvy::cli::plugins
