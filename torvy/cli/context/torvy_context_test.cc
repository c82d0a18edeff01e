/*
 * Builds contexts from text-format configurations, with no application context, and checks the
 * resulting runtimes, tools, plugin directories and lookups. Make() leaves `deferred_objects`
 * false, so the constructor makes the objects too and a failure shows up as an exception from
 * Make() itself. Several tests share kConfig, which repeats the names gh and env and the Node.js
 * type with different values, so that the kept definition can be told from the dropped one.
 */
#include "torvy/cli/context/torvy_context.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/context_test_util.h"

namespace torvy::cli::context {
namespace {

namespace fs = std::filesystem;
using config::proto::v1::TorvyConfig;
using runtimes::RuntimeType;

// Runtimes use only the hermetic copy or are disabled, so that no system
// version command runs.
constexpr char kConfig[] = R"pb(
  downloads {
    name: "gh"
    version: "2.0.0"
    downloads { url: "https://example.invalid/gh-${version}" }
  }
  downloads { name: "gh" version: "9.9.9" }
  downloads {
    name: "node"
    downloads { url: "https://example.invalid/node-${version}" }
  }
  downloads {
    name: "winonly"
    downloads {
      os { key: "windows" value: "windows" }
      url: "https://example.invalid/w"
    }
  }
  environments {
    name: "env"
    environment { name: "A" value: "1" }
  }
  environments {
    name: "env"
    environment { name: "A" value: "2" }
  }
  runtimes {
    definitions {
      type: RUNTIME_TYPE_NODE
      download: "node"
      version: "18.0.0"
      enabled: true
      system_version: SYSTEM_VERSION_IGNORED
      shims { name: "npm" target: "npm" }
    }
    definitions { type: RUNTIME_TYPE_NODE download: "node" version: "20.0.0" }
    definitions {
      type: RUNTIME_TYPE_PYTHON
      system_version: SYSTEM_VERSION_REQUIRED
      version: "3.10.0"
    }
    definitions { type: RUNTIME_TYPE_GIT_BASH download: "gh" }
  }
  actions { definitions { id: "greet" run: "echo hi" } }
  tools {
    runtimes { name: "node" }
    definitions { name: "gh" version: "2.1.0" enabled: true download: "gh" }
    definitions {
      name: "win"
      version: "1.0.0"
      enabled: true
      download: "winonly"
    }
    definitions {
      name: "eslint"
      version: "8.0.0"
      enabled: true
      package: "eslint"
      runtime: RUNTIME_TYPE_NODE
    }
    definitions {
      name: "black"
      version: "23.0.0"
      package: "black"
      runtime: RUNTIME_TYPE_PYTHON
    }
  }
)pb";

// The paths point into a scratch directory, and an environment variable moves the download cache
// there as well. It has to be set before Make(), because the constructor asks for the cache
// directory while making the tools.
class TorvyContextTest : public ::testing::Test {
 protected:
  TorvyContextTest() {
    auto paths = std::make_shared<config::Paths>();
    paths->repo_root = dir_.path() / "repo";
    paths->settings_dir = paths->repo_root / ".torvy";
    paths->tools_dir = dir_.path() / "cache/tools";
    fs::create_directories(paths->settings_dir);
    paths_ = paths;
    env_.Set("TORVY_DOWNLOAD_CACHE", (dir_.path() / "downloads").string());
  }

  static std::shared_ptr<const TorvyConfig> Parse(const std::string& text) {
    auto config = std::make_shared<TorvyConfig>();
    // A parse error marks the test as failed but does not stop it; the message is returned all the
    // same.
    EXPECT_TRUE(
        google::protobuf::TextFormat::ParseFromString(text, config.get()));
    return config;
  }
  std::unique_ptr<TorvyContext> Make(const std::string& text,
                                     bool has_paths = true,
                                     bool has_torvy_yaml = true,
                                     config::ConfigContext loading = {}) {
    return std::make_unique<TorvyContext>(
        nullptr, ContextSetting{has_paths ? paths_ : nullptr, has_torvy_yaml},
        Parse(text), std::move(loading));
  }

  testing::ScratchDir dir_;
  testing::EnvOverride env_;
  std::shared_ptr<const config::Paths> paths_;
};

TEST_F(TorvyContextTest, TurnsTheConfigurationIntoObjects) {
  auto context = Make(kConfig);

  // The first definition of a name or type stays.
  ASSERT_NE(context->FindDownload("gh"), nullptr);
  // Two definitions are named gh, with versions 2.0.0 and 9.9.9; the table keeps the pointer to
  // the first.
  EXPECT_EQ(context->FindDownload("gh")->version, "2.0.0");
  EXPECT_EQ(context->FindDownload("nope"), nullptr);
  // Compares addresses, not contents: both lookups end in the same table.
  EXPECT_EQ(context->GetDownloadLookup()("node"),
            context->FindDownload("node"));
  ASSERT_NE(context->FindEnvironment("env"), nullptr);
  EXPECT_EQ(context->FindEnvironment("env")->environment.at(0).value, "1");

  // Git Bash is not made; the second node is built and dropped.
  std::map<RuntimeType, runtimes::Runtime*> runtimes;
  // Keyed by type, since nothing may be assumed about the order of GetRuntimes().
  for (runtimes::Runtime* runtime : context->GetRuntimes()) {
    runtimes[runtime->GetConfig().type] = runtime;
    EXPECT_EQ(runtime->git_bash_runtime(), nullptr);
  }
  // Four definitions give two runtimes: the second Node.js one is a duplicate and Git Bash is
  // skipped.
  ASSERT_EQ(runtimes.size(), 2u);
  EXPECT_EQ(runtimes.at(RuntimeType::kNode)->GetConfig().version, "18.0.0");
  EXPECT_TRUE(runtimes.at(RuntimeType::kNode)->IsEnabled());
  // The Python definition does not set `enabled`.
  EXPECT_FALSE(runtimes.at(RuntimeType::kPython)->IsEnabled());
  EXPECT_EQ(context->FindRuntime(RuntimeType::kNode),
            runtimes.at(RuntimeType::kNode));
  EXPECT_EQ(context->FindRuntime(RuntimeType::kGitBash), nullptr);
  // Go has no definition in kConfig, whereas Git Bash has one and is still not found.
  EXPECT_EQ(context->FindRuntime(RuntimeType::kGo), nullptr);

  EXPECT_TRUE(context->definitions().actions.actions().contains("greet"));

  auto* gh = dynamic_cast<tools::DownloadTool*>(context->FindTool("gh"));
  ASSERT_NE(gh, nullptr);
  EXPECT_EQ(gh->download_config().version, "2.0.0");
  // 2.0.0 is the version in the download definition; the tool's own 2.1.0 is what gets resolved.
  EXPECT_EQ(gh->download()->version(), "2.1.0");
  EXPECT_EQ(gh->shim_dir(), paths_->tools_dir);
  EXPECT_EQ(gh->download_cache_dir(), dir_.path() / "downloads");
  // A download that does not serve this platform stays with the tool.
  auto* win = dynamic_cast<tools::DownloadTool*>(context->FindTool("win"));
  ASSERT_NE(win, nullptr);
  // The failure is recorded in the tool rather than thrown; otherwise one tool meant for another
  // system would stop the whole context from being built.
  EXPECT_TRUE(win->creation_error());
  EXPECT_FALSE(win->download());

  auto* eslint = dynamic_cast<tools::PackageTool*>(context->FindTool("eslint"));
  ASSERT_NE(eslint, nullptr);
  // Equal pointers show that the tool shares the context's runtime instead of having one of its
  // own.
  EXPECT_EQ(eslint->runtime(), runtimes.at(RuntimeType::kNode));
  // Disabled, so its disabled runtime is no error.
  auto* black = dynamic_cast<tools::PackageTool*>(context->FindTool("black"));
  ASSERT_NE(black, nullptr);
  EXPECT_EQ(black->runtime(), runtimes.at(RuntimeType::kPython));

  auto* node = dynamic_cast<tools::RuntimeTool*>(context->FindTool("node"));
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(node->IsEnabled());
  EXPECT_EQ(node->runtime(), runtimes.at(RuntimeType::kNode));

  const std::vector<tools::Tool*> all = context->GetTools();
  // gh, win, eslint and black come from the definitions, and node from the `runtimes` entry inside
  // `tools`.
  EXPECT_EQ(all.size(), 5u);
  // The same pointers in the same order: a second call makes nothing anew.
  EXPECT_EQ(context->GetTools(), all);
  EXPECT_EQ(context->FindTool("missing"), nullptr);
}

TEST_F(TorvyContextTest, ToolDefinitionWinsOverTheRuntimeTool) {
  std::string text = kConfig;
  const std::string marker = "runtimes { name: \"node\" }";
  // Puts the new entry first among the `definitions` of `tools`, beside the `runtimes` entry that
  // also yields a tool named node. The table has room for one tool of that name.
  text.insert(
      text.find(marker) + marker.size(),
      R"pb(definitions { name: "node" version: "1.0.0" download: "gh" })pb");
  auto context = Make(text);
  // If the runtime's own tool had won, the cast would give null.
  EXPECT_NE(dynamic_cast<tools::DownloadTool*>(context->FindTool("node")),
            nullptr);
}

TEST_F(TorvyContextTest, WithoutPathsOnlyTheDefinitions) {
  auto context = Make(kConfig, /*has_paths=*/false);
  // The five tool settings are worked out even though no tool is made from them.
  EXPECT_EQ(context->definitions().tools.size(), 5u);
  // The raw message still counts repeats: gh twice, node and winonly.
  EXPECT_EQ(context->config().downloads_size(), 4);
  EXPECT_TRUE(context->GetTools().empty());
  EXPECT_TRUE(context->GetRuntimes().empty());
  EXPECT_EQ(context->FindTool("gh"), nullptr);
  // The constructor returns before it fills the download table, so the name is not found although
  // its definition exists.
  EXPECT_EQ(context->FindDownload("gh"), nullptr);
  EXPECT_THROW(context->MtimeSet(), base::GslException);
}

TEST_F(TorvyContextTest, WithoutTorvyYamlNoTools) {
  auto context = Make(kConfig, true, /*has_torvy_yaml=*/false);
  EXPECT_TRUE(context->GetTools().empty());
  // Runtimes are made ahead of the torvy.yaml check, so Node.js and Python are there without it.
  EXPECT_EQ(context->GetRuntimes().size(), 2u);
  EXPECT_NE(context->FindDownload("gh"), nullptr);
}

TEST_F(TorvyContextTest, FailuresAbortConstruction) {
  struct {
    const char* name;
    const char* config;
    const char* message;  // null: a contract failure
  } cases[] =
      {
          {"enabled package tool on a disabled runtime",
           R"pb(runtimes {
                  definitions {
                    type: RUNTIME_TYPE_PYTHON
                    system_version: SYSTEM_VERSION_REQUIRED
                  }
                }
                tools {
                  definitions {
                    name: "black"
                    enabled: true
                    package: "black"
                    runtime: RUNTIME_TYPE_PYTHON
                  }
                })pb",
           "Runtime 'python' (required by tool 'black') is not enabled"},
          {"runtime without its download",
           R"pb(runtimes {
                  definitions { type: RUNTIME_TYPE_GO download: "go" }
                })pb",
           "Runtime 'go' requires download"},
          {"download tool without a definition",
           R"pb(tools {
                  definitions { name: "x" version: "1.0.0" download: "x" }
                })pb",
           nullptr},
      };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Make(c.config);
      ADD_FAILURE() << "no exception";
    } catch (const base::GslException& e) {
      // Contract failures have their own handler, so a case's message is compared only for other
      // exceptions.
      EXPECT_EQ(c.message, nullptr) << e.what();
    } catch (const std::exception& e) {
      // Another exception in a case that expects a contract failure ends the test here.
      ASSERT_NE(c.message, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(TorvyContextTest, PluginDirectoriesAndTheirFiles) {
  const fs::path plugin = dir_.path() / "plugin";
  fs::create_directories(plugin / "nested");
  std::ofstream(plugin / "plugin.yaml") << "version: 0.1\n";
  std::ofstream(plugin / "nested/plugin.yaml") << "version: 0.1\n";
  std::ofstream(paths_->settings_dir / "torvy.yaml") << "version: 0.1\n";
  config::ConfigContext loading;
  // No loader runs in this test, so it records by hand which source defined the linter and the
  // action. The id has to match a plugin source below, or the directory lookups would throw.
  loading.linter_sources["lint1"].id = "local1";
  loading.action_sources["act1"].id = "local1";
  // Doubled braces are fmt's escape for single ones; the lone pair takes the plugin path. The
  // second source repeats the id with another directory and is dropped.
  auto context = Make(fmt::format(R"txt(plugins {{
             sources {{ id: "local1" local: "{}" }}
             sources {{ id: "local1" local: "/nowhere" }}
           }})txt",
                                  plugin.string()),
                      true, true, std::move(loading));
  EXPECT_EQ(context->plugins().size(), 1u);
  EXPECT_EQ(context->TryGetPluginDirForLinter("lint1"), plugin);
  EXPECT_EQ(context->TryGetPluginDirForAction("act1"), plugin);
  EXPECT_EQ(context->TryGetPluginDirForLinter("other"), std::nullopt);

  // Without HOME, no file of the user who runs the test can add to the count below.
  env_.Set("HOME", std::nullopt);
  const MtimeMap times = context->MtimeSet();
  // The repository's torvy.yaml and the two plugin.yaml files, one of them in a subdirectory.
  EXPECT_EQ(times.size(), 3u);
  EXPECT_TRUE(times.contains((plugin / "nested/plugin.yaml").string()));
  // No file was written in between; a difference here would make a holder rebuild the context for
  // no reason.
  EXPECT_EQ(context->MtimeSet(), times);
}

TEST_F(TorvyContextTest, BuiltInDefaultConfiguration) {
  auto config = std::make_shared<TorvyConfig>(config::LoadDefault(nullptr));
  // With `has_torvy_yaml` false, the default configuration supplies runtimes but no tools are
  // made.
  TorvyContext context(nullptr, ContextSetting{paths_, false}, config, {});
  EXPECT_TRUE(context.GetTools().empty());
  // Node.js and PHP are made (both are the system's copies); Git Bash is
  // not.
  std::vector<RuntimeType> types;
  for (const auto& runtime : context.GetRuntimes()) {
    types.push_back(runtime->GetConfig().type);
  }
  // The order is left out of the comparison because GetRuntimes() follows a hash table.
  EXPECT_THAT(types, ::testing::UnorderedElementsAre(RuntimeType::kNode,
                                                     RuntimeType::kPhp));
}

}  // namespace
}  // namespace torvy::cli::context
