/*
 * Checks what a tool works out from its settings: the resolved download, the package list, the
 * install directory, the hash and the errors raised for bad input. The tests start from the
 * fixture's default settings, change a field or two and build a tool through a factory that fills
 * in the source, or directly through the constructor. The fixture owns the download definition
 * that download tools are given by pointer, so a test edits the definition first and builds the
 * tool afterwards. That definition has an entry for Linux alone, so the expected URLs hold on a
 * Linux host.
 */
#include "torvy/cli/tools/tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/runtimes/language_runtimes.h"
#include "torvy/test_support/scoped_env.h"

namespace torvy::cli::tools {
namespace {

using runtimes::RuntimeType;
using ::testing::HasSubstr;

// Puts shims and cache below one temporary directory and points TORVY_DOWNLOAD_CACHE at the same
// "dl" directory that cache() returns. Tools built in a test are locals, so they are gone before
// the members they refer to.
class ToolTest : public ::testing::Test {
 protected:
  ToolTest()
      : dir_(base::AutoDeleteDir::Create("tool_test")),
        cache_env_("TORVY_DOWNLOAD_CACHE", (dir_.path() / "dl").c_str()) {
    download_.name = "gh";
    base::DownloadEntry linux;
    linux.os[base::OperatingSystem::kLinux] = "linux";
    linux.url = "https://h/gh_${version}_${os}.tgz";
    download_.downloads.push_back(linux);
  }

  // An enabled hermetic node runtime, or a disabled one.
  std::shared_ptr<runtimes::Runtime> Node(bool enabled) {
    base::Download node;
    node.name = "node";
    base::DownloadEntry entry;
    entry.url = "https://h/node-${version}";
    node.downloads.push_back(entry);
    runtimes::RuntimeConfig config;
    config.type = RuntimeType::kNode;
    config.enabled = enabled;
    config.download = "node";
    config.version = "18.12.1";
    config.system_version = runtimes::SystemVersion::kIgnored;
    return std::make_shared<runtimes::NodeRuntime>(
        &node, config, nullptr, nullptr, base::TokenValues{});
  }

  // The two versions differ on purpose, so a test can tell from a URL which one was used. `source`
  // stays unset, and whoever builds the tool must fill it in.
  static ToolSettings Settings(std::string name, bool enabled = true) {
    ToolSettings settings;
    settings.name = std::move(name);
    settings.version = "2.1.0";
    settings.known_good_version = "2.0.0";
    settings.enabled = enabled;
    return settings;
  }

  // Overwrites `source` whatever the caller put there, so the download is "gh" even for a tool
  // named "t". The tool gets the address of `download_`, not of a copy made here.
  std::unique_ptr<DownloadTool> MakeDownloadTool(ToolSettings settings) {
    settings.source = std::string("gh");
    return std::make_unique<DownloadTool>(std::move(settings), shims(), cache(),
                                          nullptr, &download_);
  }

  // The package is "eslint" whatever the tool's name is. A null `runtime` is passed on as it is,
  // which stands for a runtime that the context lacks.
  std::unique_ptr<PackageTool> MakePackageTool(
      ToolSettings settings, std::shared_ptr<runtimes::Runtime> runtime,
      std::vector<std::string> extras = {}) {
    settings.source =
        PackageProps{"eslint", std::move(extras), RuntimeType::kNode};
    return std::make_unique<PackageTool>(std::move(settings), shims(), cache(),
                                         nullptr, std::move(runtime));
  }

  std::filesystem::path shims() const { return dir_.path() / "shims"; }
  std::filesystem::path cache() const { return dir_.path() / "dl"; }

  // Must be declared before `cache_env_`, whose initializer reads its path; it is also destroyed
  // after it.
  base::AutoDeleteDir dir_;
  test_support::ScopedEnv cache_env_;
  base::Download download_;
};

TEST_F(ToolTest, KeepsTheHealthChecksOfThisPlatform) {
  ToolSettings settings = Settings("gh");
  const auto check = [](std::string command,
                        absl::flat_hash_set<base::OperatingSystem> platforms) {
    ToolHealthCheck out;
    out.command = std::move(command);
    out.platforms = std::move(platforms);
    return out;
  };
  // On Linux "a" stays because one of its platforms matches, "b" goes, and "c" stays because an
  // empty platform set means every platform. The order of the kept checks is preserved.
  settings.health_checks = {
      check("a",
            {base::OperatingSystem::kLinux, base::OperatingSystem::kMacos}),
      check("b", {base::OperatingSystem::kMacos}),
      check("c", {}),
  };
  auto tool = MakeDownloadTool(settings);
  ASSERT_EQ(tool->health_checks().size(), 2u);
  EXPECT_EQ(tool->health_checks()[0].command, "a");
  EXPECT_EQ(tool->health_checks()[1].command, "c");
}

TEST_F(ToolTest, DownloadToolResolvesTheVersionItWouldInstall) {
  auto enabled = MakeDownloadTool(Settings("gh"));
  ASSERT_TRUE(enabled->download());
  EXPECT_EQ(enabled->download()->url(), "https://h/gh_2.1.0_linux.tgz");
  EXPECT_EQ(enabled->GetInstallDir().parent_path(), cache() / "gh");
  EXPECT_TRUE(
      enabled->GetInstallDir().filename().string().starts_with("2.1.0-"));

  // A disabled tool resolves its known good version, 2.0.0, but its directory name still starts
  // with the configured 2.1.0. Only the part after "2.1.0-" keeps the two installs apart, which
  // the last check relies on.
  auto disabled = MakeDownloadTool(Settings("gh", false));
  ASSERT_TRUE(disabled->download());
  EXPECT_EQ(disabled->download()->url(), "https://h/gh_2.0.0_linux.tgz");
  EXPECT_TRUE(
      disabled->GetInstallDir().filename().string().starts_with("2.1.0-"));
  EXPECT_NE(disabled->GetInstallDir(), enabled->GetInstallDir());
}

TEST_F(ToolTest, UnresolvableDownloadIsKeptAsTheToolsError) {
  // With a Windows entry only, nothing matches the host. The constructor must not throw: it logs
  // and stores the error, and the exception appears when Install() is called.
  download_.downloads[0].os = {{base::OperatingSystem::kWindows, "win"}};
  // Has to exist before the tool is built, since the message is logged during construction.
  base::LogCapture log;
  auto tool = MakeDownloadTool(Settings("gh"));
  EXPECT_FALSE(tool->download());
  EXPECT_TRUE(tool->creation_error());
  EXPECT_THAT(log.text(),
              HasSubstr("Failed to create download for tool gh with error 'gh' "
                        "has no matching download"));
  EXPECT_THROW(tool->Install(), base::MissingDownloadException);
}

TEST_F(ToolTest, DownloadToolNeedsItsDefinition) {
  // Calls the constructor directly because the factory passes a definition every time. The source
  // is valid, so the null definition is the one thing left to fail on.
  ToolSettings settings = Settings("gh");
  settings.source = std::string("gh");
  EXPECT_THROW(DownloadTool(settings, shims(), cache(), nullptr, nullptr),
               base::GslException);
}

TEST_F(ToolTest, PackageToolListsItsPackages) {
  auto tool =
      MakePackageTool(Settings("eslint"), Node(true), {"a@1.2!", "b@3", "c"});
  EXPECT_EQ(tool->packages(),
            (std::vector<base::NameAtVersion>{{"eslint", "2.1.0", false},
                                              {"a", "1.2", true},
                                              {"b", "3", false},
                                              {"c", "", false}}));
}

TEST_F(ToolTest, EnabledPackageToolNeedsAnEnabledRuntime) {
  const std::string message =
      "Runtime 'node' (required by tool 'eslint') is not enabled";
  // Uses try and catch because the message is compared too; ADD_FAILURE covers the case where
  // nothing is thrown.
  try {
    MakePackageTool(Settings("eslint"), Node(false));
    ADD_FAILURE() << "no exception";
  } catch (const base::UserException& e) {
    EXPECT_EQ(e.what(), message);
  }
  // A runtime the context lacks counts as not enabled.
  EXPECT_THROW(MakePackageTool(Settings("eslint"), nullptr),
               base::UserException);
  // A disabled tool may be built on a disabled runtime; the check applies to enabled tools.
  EXPECT_NO_THROW(MakePackageTool(Settings("eslint", false), Node(false)));
}

TEST_F(ToolTest, RuntimesOutliveTheirOwner) {
  std::shared_ptr<runtimes::Runtime> node = Node(true);
  ToolSettings settings = Settings("node");
  settings.source = RuntimeProps{RuntimeType::kNode, true};
  RuntimeTool tool(settings, shims(), cache(), nullptr, node);
  // Taken while the test still holds the runtime, to show that the hash is the same after that
  // reference is dropped.
  const auto hash = tool.GetHash();
  node.reset();  // the context that held it is gone
  ASSERT_NE(tool.runtime(), nullptr);
  EXPECT_TRUE(tool.runtime()->IsEnabled());
  EXPECT_EQ(tool.runtime()->GetVersion(), "18.12.1");
  EXPECT_NO_THROW(tool.Install());
  EXPECT_EQ(tool.GetHash(), hash);
}

TEST_F(ToolTest, RuntimeToolInstallNeedsAnEnabledRuntime) {
  ToolSettings settings = Settings("node");
  settings.source = RuntimeProps{RuntimeType::kNode, false};
  RuntimeTool tool(settings, shims(), cache(), nullptr, Node(false));
  EXPECT_THROW(tool.Install(), base::GslException);
  // Here the constructor itself throws: the settings carry no RuntimeProps, and an enabled runtime
  // doesn't make up for that.
  EXPECT_THROW(
      RuntimeTool(Settings("x"), shims(), cache(), nullptr, Node(true)),
      base::GslException);
}

TEST_F(ToolTest, InstallDirectoryFollowsWhatIsInstalled) {
  using Change = std::function<void(ToolSettings&)>;
  // Builds a fresh tool from default settings plus one change, so a difference in the directory
  // can come from that change alone.
  const auto dir_of = [&](const Change& change, bool package) {
    ToolSettings settings = Settings("t");
    change(settings);
    if (package) return MakePackageTool(settings, Node(true))->GetInstallDir();
    return MakeDownloadTool(settings)->GetInstallDir();
  };
  // `moves` says whether the change must lead to another directory. Pinning and the enabled status
  // must not. Disabling moves a download tool, which then resolves 2.0.0 instead of 2.1.0, but not
  // a package tool.
  struct Case {
    std::string name;
    Change change;
    bool package;
    bool moves;
  } cases[] = {
      {"pinned", [](ToolSettings& s) { s.pinned = true; }, false, false},
      {"enabled status",
       [](ToolSettings& s) { s.enabled_status = EnabledStatus::kExplicit; },
       true, false},
      {"version", [](ToolSettings& s) { s.version = "3.0.0"; }, true, true},
      {"shim",
       [](ToolSettings& s) {
         s.shims = {{"t", "bin/t"}};
       },
       true, true},
      {"environment",
       [](ToolSettings& s) {
         base::EnvsEntry entry;
         entry.name = "X";
         entry.value = "1";
         s.environment = {entry};
       },
       true, true},
      {"health check", [](ToolSettings& s) { s.health_checks = {{}}; }, true,
       true},
      {"disabled download tool", [](ToolSettings& s) { s.enabled = false; },
       false, true},
      {"disabled package tool", [](ToolSettings& s) { s.enabled = false; },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The baseline uses the same kind of tool as the case, as download and package tools have
    // different directories anyway.
    const auto base_dir = dir_of([](ToolSettings&) {}, c.package);
    EXPECT_EQ(dir_of(c.change, c.package) != base_dir, c.moves);
  }
}

// Regression: fed without lengths, shims ("ab", "c") and ("a", "bc") were
// the same bytes, so the same install directory.
TEST_F(ToolTest, CraftedShimPairDoesNotCollide) {
  // The settings are otherwise equal, so the hashes can differ only through the shims.
  ToolSettings a = Settings("t");
  a.shims = {{"ab", "c"}};
  ToolSettings b = Settings("t");
  b.shims = {{"a", "bc"}};
  EXPECT_NE(MakeDownloadTool(a)->GetHash(), MakeDownloadTool(b)->GetHash());
}

// Name and version become directory names below the cache, so a separator, a ".." step or an empty
// name is refused when the tool is built, before a path is used.
TEST_F(ToolTest, NameAndVersionMustBePathComponents) {
  for (const auto& [name, version] :
       std::vector<std::pair<std::string, std::string>>{
           {"../x", "1"}, {"a/b", "1"}, {"t", "../1"}, {"", "1"}}) {
    SCOPED_TRACE(name + "@" + version);
    ToolSettings settings = Settings(name);
    settings.version = version;
    EXPECT_THROW(MakeDownloadTool(settings), base::UserException);
  }
}

}  // namespace
}  // namespace torvy::cli::tools
