#include "torvy/cli/tools/manage/enable_tools.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <string>
#include <vector>

#include "torvy/base/download/test_archives.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/net/test_http_server.h"
#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/runtimes/runtimes_testing.h"
#include "torvy/test_support/scoped_env.h"

namespace torvy::cli::tools::manage {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using EnabledList = std::vector<std::pair<std::string, std::string>>;
using EnableNames = std::vector<std::string>;

// Download tools, an npm package tool
// whose newest version the local registry tells, two tools whose names
// differ only where a pattern would see a wildcard, and the tools of an
// enabled (node) and a disabled (python) runtime. `{tools}` adds the
// case's lists under `tools`.
constexpr char kEnableConfig[] = R"yaml(version: 0.1
downloads:
  - name: greet
    downloads:
      - url: {server}/greet-${{version}}.tar.gz
runtimes:
  enabled: [node@SYSTEM]
  definitions:
    - type: node
      known_good_version: 18.12.1
      runtime_environment:
        - {{name: HOME, value: "${{env.HOME}}"}}
        - {{name: PATH, list: ["${{env.PATH}}"]}}
      version_commands:
        - {{run: node --version, parse_regex: "v${{semver}}"}}
      shims: [{{name: node, target: node}}]
    - type: python
      download: greet
      known_good_version: 3.10.8
      version_commands:
        - {{run: python3 --version, parse_regex: "Python ${{semver}}"}}
      shims: [{{name: python3, target: python3}}]
tools:
  definitions:
    - {{name: greet, download: greet, known_good_version: 1.2.3, shims: [greet]}}
    - {{name: idle, download: greet, known_good_version: 2.0.0, shims: [idle]}}
    - {{name: idler, download: greet, known_good_version: 1.0.0, shims: [idler]}}
    - {{name: c.c, download: greet, known_good_version: 1.0.0, shims: [cdotc]}}
    - {{name: ccc, download: greet, known_good_version: 1.0.0, shims: [ccc]}}
    - {{name: leftpad, package: left-pad-local, runtime: node, known_good_version: 1.0.0, shims: [leftpad]}}
{tools})yaml";

class EnableToolsTest : public ::testing::Test {
 protected:
  EnableToolsTest()
      : dir_(base::AutoDeleteDir::Create("enable_tools_test")),
        cache_env_("TORVY_CACHE", (dir_.path() / "cache").c_str()),
        download_env_("TORVY_DOWNLOAD_CACHE", nullptr),
        home_env_("HOME", (dir_.path() / "home").c_str()) {
    fs::create_directories(dir_.path() / "home");
    // npm reads its registry from the user's .npmrc.
    runtimes::testing::WriteFile(
        dir_.path() / "home" / ".npmrc",
        fmt::format("registry={}\naudit=false\nfund=false\n",
                    server_.Url("/")));
    const std::string tarball = base::testing::TarGz(
        {{.name = "package/package.json",
          .content = R"({"name":"left-pad-local","version":"1.2.0"})"}});
    server_.Serve("/left-pad-local/-/left-pad-local-1.2.0.tgz",
                  {.body = tarball});
    server_.Serve(
        "/left-pad-local",
        {.body = fmt::format(
             R"({{"name":"left-pad-local","dist-tags":{{"latest":"1.2.0"}},)"
             R"("versions":{{"1.2.0":{{"name":"left-pad-local",)"
             R"("version":"1.2.0","dist":{{"tarball":"{}"}}}}}}}})",
             server_.Url("/left-pad-local/-/left-pad-local-1.2.0.tgz")),
         .headers = {{"Content-Type", "application/json"}}});
  }

  void WriteConfig(const std::string& tools_lists) {
    runtimes::testing::WriteFile(
        config_path(),
        fmt::format(kEnableConfig, fmt::arg("server", server_.Url("")),
                    fmt::arg("tools", tools_lists)));
  }

  std::unique_ptr<context::AppContext> MakeContext() const {
    return std::make_unique<context::AppContext>(
        context::TryPreparePaths(dir_.path() / "repo", dir_.path() / "cache"),
        context::RunMode::kDaemon, context::RepoKind::kTorvy);
  }

  fs::path config_path() const {
    return dir_.path() / "repo" / ".torvy" / "torvy.yaml";
  }
  std::string ConfigText() const {
    return runtimes::testing::ReadFile(config_path());
  }

  // The entries of tools/`key`, in file order.
  EnableNames List(const std::string& key) const {
    EnableNames out;
    const YAML::Node node =
        YAML::LoadFile(config_path().string())["tools"][key];
    for (const auto& entry : node) out.push_back(entry.as<std::string>());
    return out;
  }

  base::AutoDeleteDir dir_;
  ScopedEnv cache_env_;
  ScopedEnv download_env_;
  ScopedEnv home_env_;
  net::testing::TestHttpServer server_;
};

TEST_F(EnableToolsTest, DecidesEachRequestAndEditsTheLists) {
  struct Case {
    std::string name;
    std::string lists;  // under `tools`
    EnableNames requests;
    EnabledList enabled = {};
    std::vector<UpdatedToolVersion> updated = {};
    EnableNames already_enabled = {};
    EnableNames undefined = {};
    EnableNames enabled_entries = {};
    EnableNames disabled_entries = {};
    EnableNames runtime_entries = {};
  } cases[] = {
      {.name = "new tools at given and known-good versions, sorted",
       .lists = "  enabled:\n"
                "    - greet@1.2.3\n",
       .requests = {"idle", "c.c@3.0"},
       .enabled = {{"c.c", "3.0"}, {"idle", "2.0.0"}},
       .enabled_entries = {"c.c@3.0", "idle@2.0.0", "greet@1.2.3"}},
      {.name = "the newest version of a package tool from its registry",
       .lists = "  enabled:\n"
                "    - greet@1.2.3\n",
       .requests = {"leftpad"},
       .enabled = {{"leftpad", "1.2.0"}},
       .enabled_entries = {"leftpad@1.2.0", "greet@1.2.3"}},
      {.name = "a pinning mark is dropped",
       .lists = "  enabled:\n"
                "    - greet@1.2.3\n",
       .requests = {"idle@2.5!"},
       .enabled = {{"idle", "2.5"}},
       .enabled_entries = {"idle@2.5", "greet@1.2.3"}},
      {.name = "an update replaces only versioned entries of that very name",
       .lists = "  enabled:\n"
                "    - c.c@1.0.0\n"
                "    - ccc@1.0.0\n"
                "    - greet@1.2.3\n",
       .requests = {"c.c@2.0", "greet@1.3!"},
       .updated = {{"c.c", "1.0.0", "2.0"}, {"greet", "1.2.3", "1.3"}},
       .enabled_entries = {"c.c@2.0", "greet@1.3", "ccc@1.0.0"}},
      {.name = "already enabled by name or version; undefined names",
       .lists = "  enabled:\n"
                "    - greet@1.2.3\n"
                "    - c.c@1.0.0\n",
       .requests = {"zed", "greet", "c.c@1.0.0", "ghost@1"},
       .already_enabled = {"c.c", "greet"},
       .undefined = {"ghost", "zed"},
       .enabled_entries = {"greet@1.2.3", "c.c@1.0.0"}},
      {.name = "disabled entries of the tool go, look-alikes stay",
       .lists = "  enabled:\n"
                "    - greet@1.2.3\n"
                "  disabled:\n"
                "    - idle\n"
                "    - idler\n"
                "    - ccc\n"
                "    - c.c\n",
       .requests = {"idle@2.0.0", "c.c@1.0.0"},
       .enabled = {{"c.c", "1.0.0"}, {"idle", "2.0.0"}},
       .enabled_entries = {"c.c@1.0.0", "idle@2.0.0", "greet@1.2.3"},
       .disabled_entries = {"idler", "ccc"}},
      {.name = "a runtime tool joins the runtimes at its runtime's version",
       .lists = "  enabled: [greet@1.2.3]\n  disabled:\n    - node\n",
       .requests = {"node@99", "ghost"},
       // node@SYSTEM: any version of the system's node.
       .enabled = {{"node", ">=0.0.0"}},
       .undefined = {"ghost"},
       .enabled_entries = {"greet@1.2.3"},
       .runtime_entries = {"node"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.lists);
    const auto context = MakeContext();
    const EnableToolsResult result = EnableTools(*context, c.requests);
    EXPECT_EQ(result.enabled, c.enabled);
    EXPECT_THAT(result.updated,
                ::testing::UnorderedElementsAreArray(c.updated));
    EXPECT_EQ(result.already_enabled, c.already_enabled);
    EXPECT_EQ(result.undefined, c.undefined);
    EXPECT_EQ(List("enabled"), c.enabled_entries);
    EXPECT_EQ(List("disabled"), c.disabled_entries);
    EXPECT_EQ(List("runtimes"), c.runtime_entries);
    // The result is a configuration that loads, with the tools enabled.
    const auto reloaded = MakeContext();
    for (const auto& [name, unused] : c.enabled) {
      EXPECT_TRUE(reloaded->GetTorvyContext()->FindTool(name)->IsEnabled())
          << name;
    }
  }
}

TEST_F(EnableToolsTest, NothingToDoLeavesTheFileByteForByte) {
  WriteConfig("  # kept\n  enabled: [greet@1.2.3]\n");
  const std::string before = ConfigText();
  const auto context = MakeContext();
  const EnableToolsResult result =
      EnableTools(*context, {"greet@1.2.3", "ghost"});
  EXPECT_THAT(result.enabled, IsEmpty());
  EXPECT_EQ(result.already_enabled, EnableNames{"greet"});
  EXPECT_EQ(result.undefined, EnableNames{"ghost"});
  EXPECT_EQ(ConfigText(), before);
}

TEST_F(EnableToolsTest, RefusalsLeaveTheFileAsItWas) {
  WriteConfig(
      "  enabled:\n"
      "    - greet@1.2.3\n");
  const std::string before = ConfigText();
  struct Case {
    EnableNames requests;
    std::string error;
  } cases[] = {
      {{}, "Must specify at least one tool name to enable."},
      {{"idle", "idle"},
       "Cannot enable multiple versions of the same tool: idle"},
      {{"idle@1", "idle@2"},
       "Cannot enable multiple versions of the same tool: idle"},
      {{"ghost@1", "ghost"},
       "Cannot enable multiple versions of the same tool: ghost"},
      {{"idle@1", "python"},
       "Cannot enable runtime 'python' via torvy tools enable. Do so via "
       "the runtimes section of your torvy config."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto context = MakeContext();
    try {
      EnableTools(*context, c.requests);
      ADD_FAILURE() << "no exception";
    } catch (const base::UserException& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(ConfigText(), before);
  }
}

TEST_F(EnableToolsTest, EmptyRequestIsLogged) {
  WriteConfig("");
  const auto context = MakeContext();
  base::LogCapture log;
  EXPECT_THROW(EnableTools(*context, {}), base::UserException);
  EXPECT_THAT(log.text(), HasSubstr("No tools specified; nothing to do"));
}

// An update and its new entry are one write: when the new entry cannot be
// added (a flow-style list over several lines is not edited), the old one is
// still there, and so is every other entry of the list.
TEST_F(EnableToolsTest, FailedEditKeepsTheOldEntry) {
  WriteConfig("  enabled: [ccc@1.0.0,\n    greet@1.2.3]\n");
  const std::string before = ConfigText();
  const auto context = MakeContext();
  try {
    EnableTools(*context, {"greet@2.0", "idle"});
    ADD_FAILURE() << "no exception";
  } catch (const base::UserException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to update .torvy/torvy.yaml with enabled tools: "
              "greet@2.0, idle@2.0.0");
  }
  EXPECT_EQ(ConfigText(), before);
}

}  // namespace
}  // namespace torvy::cli::tools::manage
