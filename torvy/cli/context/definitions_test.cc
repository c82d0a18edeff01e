/*
 * Feeds configurations, most of them written as protobuf text, to BuildDefinitions() and compares
 * the resulting Definitions with expected values. Parse() turns text into the configuration
 * message, Build() converts that into definitions, and Find() looks up a tool by name in the
 * result. Tests that need enumeration numbers set by a cast edit the message themselves and call
 * BuildDefinitions() directly. Where several inputs exercise one rule, a local table holds the
 * rows and SCOPED_TRACE names the failing one.
 */
#include "torvy/cli/context/definitions.h"

#include <fmt/format.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "torvy/base/exceptions.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"

namespace torvy::cli::context {
namespace {

using config::proto::v1::TorvyConfig;
using runtimes::RuntimeType;

// A text that does not parse is reported together with its content, but the test goes on with
// whatever was read, so look at this failure first when later checks fail as well.
TorvyConfig Parse(const std::string& text) {
  TorvyConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config))
      << text;
  return config;
}

Definitions Build(const std::string& text) {
  Definitions out;
  BuildDefinitions(Parse(text), out);
  return out;
}

// Gives the first tool of that name, which matters because names may repeat, or null when there is
// none. The pointer refers into `definitions.tools`, so the definitions must outlive it and stay
// unchanged.
const tools::ToolSettings* Find(const Definitions& definitions,
                                const std::string& name) {
  for (const auto& tool : definitions.tools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

TEST(BuildDefinitionsTest, EmptyConfiguration) {
  Definitions out = Build("");
  EXPECT_TRUE(out.runtime_configs.empty());
  EXPECT_TRUE(out.downloads.empty());
  EXPECT_TRUE(out.environments.empty());
  EXPECT_TRUE(out.plugin_sources.empty());
  EXPECT_TRUE(out.disabled_tools.empty());
  EXPECT_TRUE(out.tools.empty());
  EXPECT_TRUE(out.actions.actions().empty());
  // Auto-sync is on when the configuration does not mention it; the next test covers switching it
  // off.
  EXPECT_TRUE(out.tools_auto_sync);
}

TEST(BuildDefinitionsTest, CopiesEverySectionInOrder) {
  Definitions out = Build(R"pb(
    runtimes {
      definitions { type: RUNTIME_TYPE_NODE download: "node" version: "18.0.0" }
      definitions {
        type: RUNTIME_TYPE_PYTHON
        system_version: SYSTEM_VERSION_REQUIRED
      }
    }
    downloads {
      name: "gh"
      version: "2.0.0"
      downloads { url: "https://x/${version}" }
    }
    downloads { name: "node" }
    environments {
      name: "env1"
      environment { name: "A" value: "1" }
    }
    plugins {
      sources { id: "p1" uri: "https://example.invalid/p" ref: "v1" }
      sources { id: "p2" local: "plugins/p2" import_to_global: false }
    }
    actions {
      definitions {
        id: "hello"
        enabled: true
        run: "echo hi"
        triggers { git_hooks: "pre-commit" }
      }
      enabled: { name: "hello" }
    }
    tools { auto_sync: false disabled: "zz" disabled: "aa" disabled: "zz" }
  )pb");
  // The size checks are assertions because the indexing after them would run past the end of a
  // shorter vector.
  ASSERT_EQ(out.runtime_configs.size(), 2u);
  EXPECT_EQ(out.runtime_configs[0].type, RuntimeType::kNode);
  EXPECT_EQ(out.runtime_configs[0].version, "18.0.0");
  EXPECT_EQ(out.runtime_configs[1].type, RuntimeType::kPython);
  ASSERT_EQ(out.downloads.size(), 2u);
  EXPECT_EQ(out.downloads[0].name, "gh");
  // The placeholder comes through literally: building the definitions does not substitute the
  // version "2.0.0" into the URL.
  EXPECT_EQ(out.downloads[0].downloads.at(0).url, "https://x/${version}");
  ASSERT_EQ(out.environments.size(), 1u);
  EXPECT_EQ(out.environments[0].name, "env1");
  EXPECT_EQ(out.environments[0].environment.at(0).value, "1");
  ASSERT_EQ(out.plugin_sources.size(), 2u);
  EXPECT_EQ(out.plugin_sources[0].ref, "v1");
  // "p1" does not set import_to_global and gets true, so only the explicit false of "p2" turns it
  // off.
  EXPECT_TRUE(out.plugin_sources[0].import_to_global);
  EXPECT_EQ(out.plugin_sources[1].local, "plugins/p2");
  EXPECT_FALSE(out.plugin_sources[1].import_to_global);
  EXPECT_TRUE(out.actions.actions().contains("hello"));
  EXPECT_EQ(out.actions.git_hooks().count("pre-commit"), 1u);
  // The copied message still holds the repeated "zz" and counts three entries, while the set
  // checked below reduces them to "aa" and "zz".
  EXPECT_EQ(out.tool_config.disabled_size(), 3);
  EXPECT_EQ(out.runtimes_config.definitions_size(), 2);
  EXPECT_EQ(out.disabled_tools, (std::set<std::string>{"aa", "zz"}));
  EXPECT_FALSE(out.tools_auto_sync);
}

TEST(BuildDefinitionsTest, MergesRepeatedToolDefinitions) {
  // The four rows cover each combination of the two enabled flags. The version shows which
  // definition survived: "1" is the first, "2" the second. A later definition replaces the earlier
  // one only if it is enabled itself.
  struct {
    const char* name;
    bool first_enabled;
    bool second_enabled;
    const char* kept_version;
  } cases[] = {
      {"enabled then disabled keeps the first", true, false, "1"},
      {"disabled then enabled takes the second", false, true, "2"},
      {"both enabled takes the last", true, true, "2"},
      {"neither enabled keeps the first", false, false, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Doubled braces are fmt's escape for literal ones. The single pairs take the flags, which fmt
    // prints as true or false, words that the protobuf text format reads as booleans.
    Definitions out = Build(fmt::format(
        R"txt(tools {{
          definitions {{ name: "t" version: "1" enabled: {} package: "p" }}
          definitions {{ name: "t" version: "2" enabled: {} package: "p" }}
        }})txt",
        c.first_enabled, c.second_enabled));
    ASSERT_EQ(out.tools.size(), 1u);
    EXPECT_EQ(out.tools[0].version, c.kept_version);
  }
}

TEST(BuildDefinitionsTest, EnabledEntryWithBangPinsTheTool) {
  struct {
    const char* entry;
    bool pinned;
  } cases[] = {{"gh@2.1.0!", true}, {"gh@2.1.0", false}, {"gh", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // The entry for "other" ends in a bang in every row. If a pin were applied without comparing
    // names, "gh" would come out pinned in the last two rows too.
    Definitions out = Build(fmt::format(
        R"txt(tools {{
          enabled {{ name: "{}" }}
          enabled {{ name: "other@1!" }}
          definitions {{ name: "gh" version: "2.0.0" download: "gh" }}
        }})txt",
        c.entry));
    // A listed name without a definition adds nothing.
    ASSERT_EQ(out.tools.size(), 1u);
    EXPECT_EQ(out.tools[0].pinned, c.pinned);
    // The listed version is not the definition's.
    EXPECT_EQ(out.tools[0].version, "2.0.0");
  }
}

TEST(BuildDefinitionsTest, SourceKindOfToolDefinitions) {
  Definitions out = Build(R"pb(
    tools {
      definitions { name: "both" download: "dl" package: "pkg" }
      definitions { name: "neither" }
      definitions {
        name: "pkg"
        package: "eslint"
        extra_packages: "a@1"
        runtime: RUNTIME_TYPE_NODE
        shims { name: "s" target: "t" }
        autogenerated_definition_path: "x.yaml"
        enabled_status: ENABLED_STATUS_IMPLICIT_MAIN
        environment { name: "E" value: "v" }
      }
    }
  )pb");
  ASSERT_EQ(out.tools.size(), 3u);
  // When both a download and a package are given, the download wins. std::get throws if the
  // variant holds the other alternative, so this line checks the kind of source as well as its
  // value.
  EXPECT_EQ(std::get<std::string>(Find(out, "both")->source), "dl");
  // A definition with neither becomes a package source with default properties, not a download
  // with an empty name.
  EXPECT_EQ(std::get<tools::PackageProps>(Find(out, "neither")->source),
            tools::PackageProps{});
  const tools::ToolSettings& pkg = *Find(out, "pkg");
  EXPECT_EQ(std::get<tools::PackageProps>(pkg.source),
            (tools::PackageProps{"eslint", {"a@1"}, RuntimeType::kNode}));
  EXPECT_EQ(pkg.shims, (std::vector<tools::ShimSettings>{{"s", "t"}}));
  EXPECT_EQ(pkg.autogenerated_definition_path, "x.yaml");
  EXPECT_FALSE(Find(out, "neither")->autogenerated_definition_path);
  EXPECT_EQ(pkg.enabled_status, tools::EnabledStatus::kImplicitMain);
  EXPECT_EQ(pkg.environment.at(0).name, "E");
}

TEST(BuildDefinitionsTest, HealthCheckPlatforms) {
  TorvyConfig config = Parse(R"pb(
    tools {
      definitions {
        name: "t"
        health_checks {
          command: "t --version"
          platforms: OPERATING_SYSTEM_LINUX
          platforms: OPERATING_SYSTEM_WINDOWS
        }
        health_checks { command: "t -v" }
      }
    }
  )pb");
  // Adds the number 7 to the second health check by a cast. It is expected to come out as
  // kUnspecified, whereas the sentinel number INT32_MAX makes the whole build throw, as the last
  // test shows.
  config.mutable_tools()
      ->mutable_definitions(0)
      ->mutable_health_checks(1)
      ->add_platforms(static_cast<torvy::proto::v1::OperatingSystem>(7));
  Definitions out;
  BuildDefinitions(config, out);
  const auto& checks = out.tools.at(0).health_checks;
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].command, "t --version");
  // Platforms are compared as a set, so the order in which the configuration lists them has no
  // influence.
  EXPECT_EQ(checks[0].platforms, (absl::flat_hash_set<base::OperatingSystem>{
                                     base::OperatingSystem::kLinux,
                                     base::OperatingSystem::kWindows}));
  EXPECT_EQ(checks[1].platforms, (absl::flat_hash_set<base::OperatingSystem>{
                                     base::OperatingSystem::kUnspecified}));
}

TEST(BuildDefinitionsTest, ToolsProvidedByRuntimes) {
  // A runtime's tool is enabled only if the runtime is enabled and its bare name is listed;
  // "node@18" does not count as "node". If either condition fails, the tool is still made, but
  // disabled. A runtime without shims yields no tool, and neither does Git Bash even with a shim.
  struct {
    const char* name;
    const char* runtime;
    const char* listed;
    // How many tools the runtime adds to the one configured under `tools`, so the expected total
    // is one more than this.
    int tools;
    bool enabled;
  } cases[] = {
      {"enabled and listed",
       "type: RUNTIME_TYPE_NODE enabled: true shims { name: \"npm\" }", "node",
       1, true},
      {"not listed",
       "type: RUNTIME_TYPE_NODE enabled: true shims { name: \"npm\" }",
       "python", 1, false},
      {"listed with a version",
       "type: RUNTIME_TYPE_NODE enabled: true shims { name: \"npm\" }",
       "node@18", 1, false},
      {"runtime disabled",
       "type: RUNTIME_TYPE_NODE enabled: false shims { name: \"npm\" }", "node",
       1, false},
      {"no shims", "type: RUNTIME_TYPE_NODE enabled: true", "node", 0, false},
      {"git bash",
       "type: RUNTIME_TYPE_GIT_BASH enabled: true shims { name: \"sh\" }",
       "git_bash", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Definitions out = Build(fmt::format(
        R"txt(runtimes {{
          definitions {{ {} version: "18.1.0" known_good_version: "18.0.0" }}
        }}
        tools {{
          runtimes {{ name: "{}" }}
          definitions {{ name: "node" download: "node" }}
        }})txt",
        c.runtime, c.listed));
    // The tool definition named "node" comes first and is not merged.
    ASSERT_EQ(out.tools.size(), 1u + c.tools);
    EXPECT_TRUE(std::holds_alternative<std::string>(out.tools[0].source));
    // With no runtime tool there is no second element to inspect, and nothing may have been added
    // to the disabled names either.
    if (c.tools == 0) {
      EXPECT_TRUE(out.disabled_tools.empty());
      continue;
    }
    const tools::ToolSettings& tool = out.tools[1];
    EXPECT_EQ(tool.name, "node");
    EXPECT_EQ(tool.enabled, c.enabled);
    EXPECT_EQ(tool.version, "18.1.0");
    EXPECT_EQ(tool.known_good_version, "18.0.0");
    EXPECT_EQ(tool.shims, (std::vector<tools::ShimSettings>{{"npm", ""}}));
    const auto& props = std::get<tools::RuntimeProps>(tool.source);
    EXPECT_EQ(props.runtime, RuntimeType::kNode);
    // The expectation is read from the row's own text, because the properties carry the runtime's
    // switch and not the tool's. In the "not listed" row the runtime counts as enabled while the
    // tool is disabled.
    EXPECT_EQ(props.runtime_enabled, std::string(c.runtime).find(
                                         "enabled: true") != std::string::npos);
    // The configuration disables nothing by name here, so "node" can get into this set only
    // through the runtime tool that was not enabled.
    EXPECT_EQ(out.disabled_tools.contains("node"), !c.enabled);
  }
}

TEST(BuildDefinitionsTest, RuntimeToolNames) {
  EXPECT_EQ(RuntimeToolName(RuntimeType::kNode), "node");
  EXPECT_EQ(RuntimeToolName(RuntimeType::kPhp), "php");
  // The unspecified type has a name too instead of raising an error.
  EXPECT_EQ(RuntimeToolName(RuntimeType::kUnspecified), "unspecified");
}

TEST(BuildDefinitionsTest, SentinelValuesAreRefused) {
  // Each function puts one sentinel number into an otherwise empty configuration, so nothing else
  // in it can cause the exception.
  struct {
    const char* name;
    std::function<void(TorvyConfig&)> spoil;
    const char* message;
  } cases[] = {
      {"enabled status",
       [](TorvyConfig& c) {
         c.mutable_tools()->add_definitions()->set_enabled_status(
             static_cast<tools::proto::v1::EnabledStatus>(INT32_MAX));
       },
       "Unknown EnabledStatus: 2147483647"},
      {"tool runtime",
       [](TorvyConfig& c) {
         c.mutable_tools()->add_definitions()->set_runtime(
             static_cast<runtimes::proto::v1::RuntimeType>(INT32_MIN));
       },
       "'-2147483648' is not a valid runtime type"},
      {"health-check platform",
       [](TorvyConfig& c) {
         c.mutable_tools()
             ->add_definitions()
             ->add_health_checks()
             ->add_platforms(
                 static_cast<torvy::proto::v1::OperatingSystem>(INT32_MAX));
       },
       "'2147483647' is not a valid operating system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TorvyConfig config;
    c.spoil(config);
    Definitions out;
    // EXPECT_THROW would check the type alone; catching by hand lets the exact message be
    // compared. An exception of another type is not caught here and fails the test.
    try {
      BuildDefinitions(config, out);
      ADD_FAILURE() << "no exception";
    } catch (const base::UserException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace torvy::cli::context
