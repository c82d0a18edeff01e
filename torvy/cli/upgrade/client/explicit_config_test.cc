// The edits that make implied configuration explicit, on commented texts:
// only the touched list changes, every comment and other line stays.
#include "torvy/cli/upgrade/client/explicit_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "torvy/cli/config/proto/v1/torvy.pb.h"

namespace torvy::cli {
namespace {

using Source = config::proto::v1::PluginConfig::Source;

TEST(AddEnabledEntriesTest, AddsToTheListAndKeepsComments) {
  const struct {
    std::string name;
    std::string section;
    std::string text;
    std::vector<std::string> entries;
    std::optional<std::string> expect;
  } specs[] = {
      {"no entries leave the text as it is", "tools",
       "# top\ntools:\n  enabled:\n    - gh@2.0.0 # pinned by hand\n", {},
       "# top\ntools:\n  enabled:\n    - gh@2.0.0 # pinned by hand\n"},
      // Where new entries go is the YAML editor's rule: first.
      {"added beside the existing entries", "tools",
       "# top\ntools:\n  # the tools we use\n  enabled:\n    - gh@2.0.0 # "
       "pinned by hand\nlint:\n  enabled: []  # none yet\n",
       {"jq@1.7.1"},
       "# top\ntools:\n  # the tools we use\n  enabled:\n    - jq@1.7.1\n    - "
       "gh@2.0.0 # pinned by hand\nlint:\n  enabled: []  # none yet\n"},
      {"a missing section is created", "runtimes",
       "# only a comment\nlint:\n  enabled:\n    - eslint@8.0.0\n",
       {"go@1.21.0", "node@20.1.0"},
       "# only a comment\nlint:\n  enabled:\n    - "
       "eslint@8.0.0\nruntimes:\n  enabled:\n    - go@1.21.0\n    - "
       "node@20.1.0\n"},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.name);
    EXPECT_EQ(AddEnabledEntries(spec.text, spec.section, spec.entries),
              spec.expect);
  }
}

Source DefaultSource() {
  Source source;
  source.set_id("torvy");
  source.set_uri("https://github.com/torvy-io/plugins");
  source.set_ref("v1.4.0");
  return source;
}

TEST(PluginSourceEditTest, AddsTheSourceOnlyWhenMissing) {
  const std::string text =
      "version: 0.1\n# our plugins\nplugins:\n  sources:\n    # a fork\n    - "
      "id: mine\n      local: plugins/mine\n";
  EXPECT_EQ(PluginSourceEdit(text, /*declared=*/true, DefaultSource()), text);
  EXPECT_EQ(PluginSourceEdit(text, /*declared=*/false, std::nullopt), text);

  const std::optional<std::string> added =
      PluginSourceEdit(text, /*declared=*/false, DefaultSource());
  ASSERT_TRUE(added);
  EXPECT_NE(added->find("# our plugins\n"), std::string::npos) << *added;
  EXPECT_NE(added->find("    # a fork\n"), std::string::npos) << *added;
  EXPECT_NE(added->find("id: mine"), std::string::npos) << *added;
  EXPECT_NE(added->find("id: torvy"), std::string::npos) << *added;
  EXPECT_NE(added->find("uri: https://github.com/torvy-io/plugins"),
            std::string::npos)
      << *added;
  EXPECT_NE(added->find("ref: v1.4.0"), std::string::npos) << *added;
}

TEST(DeclaresPluginSourceTest, ImplicitSourcesDoNotCount) {
  config::proto::v1::TorvyConfig config;
  Source* implicit = config.mutable_plugins()->add_sources();
  *implicit = DefaultSource();
  implicit->set_implicit(true);
  EXPECT_FALSE(DeclaresPluginSource(config, "torvy"));
  *config.mutable_plugins()->add_sources() = DefaultSource();
  EXPECT_TRUE(DeclaresPluginSource(config, "torvy"));
  EXPECT_FALSE(DeclaresPluginSource(config, "other"));
}

TEST(FindImplicitDependencyToolsTest, OnlyDependenciesInDefinitionOrder) {
  config::proto::v1::TorvyConfig config;
  const struct {
    const char* name;
    const char* version;
    tools::proto::v1::EnabledStatus status;
  } tools[] = {
      {"zeta", "1.0.0", tools::proto::v1::ENABLED_STATUS_IMPLICIT_DEPENDENCY},
      {"main", "2.0.0", tools::proto::v1::ENABLED_STATUS_IMPLICIT_MAIN},
      {"plain", "3.0.0", tools::proto::v1::ENABLED_STATUS_EXPLICIT},
      {"alpha", "", tools::proto::v1::ENABLED_STATUS_IMPLICIT_DEPENDENCY},
  };
  for (const auto& tool : tools) {
    auto* definition = config.mutable_tools()->add_definitions();
    definition->set_name(tool.name);
    definition->set_known_good_version(tool.version);
    definition->set_enabled_status(tool.status);
  }
  const std::vector<std::pair<std::string, std::string>> expect = {
      {"zeta", "1.0.0"}, {"alpha", ""}};
  EXPECT_EQ(FindImplicitDependencyTools(config), expect);
}

}  // namespace
}  // namespace torvy::cli
