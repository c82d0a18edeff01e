/*
 * Checks which tool class MakeTool() returns for each kind of source, and which settings make it
 * throw. The fixture stands in for a context: its two lookups know one download, "gh", and one
 * runtime, Node.js, and answer null for the rest. Make() takes the settings by value, so a test
 * can change one `settings` object and use it again.
 */
#include "torvy/cli/context/tool_objects.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "torvy/base/exceptions.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/runtimes/language_runtimes.h"

namespace torvy::cli::context {
namespace {

using runtimes::RuntimeType;

class MakeToolTest : public ::testing::Test {
 protected:
  MakeToolTest() {
    download_.name = "gh";
    base::DownloadEntry entry;
    entry.url = "https://example.invalid/${version}";
    download_.downloads.push_back(entry);
    runtimes::RuntimeConfig config;
    config.type = RuntimeType::kNode;
    config.system_version = runtimes::SystemVersion::kRequired;
    // `enabled` is left at its default in the config, and the Failures test relies on this runtime
    // counting as disabled.
    node_ = std::make_shared<runtimes::NodeRuntime>(
        nullptr, config, std::make_shared<config::Paths>(), nullptr,
        base::TokenValues{});
  }
  std::unique_ptr<tools::Tool> Make(tools::ToolSettings settings) {
    return MakeTool(
        std::move(settings), "/repo-cache/tools", "/download-cache",
        [this](const std::string& name) {
          return name == "gh" ? &download_ : nullptr;
        },
        [this](RuntimeType type) {
          return type == RuntimeType::kNode ? node_ : nullptr;
        });
  }

  base::Download download_;
  std::shared_ptr<const runtimes::Runtime> node_;
};

TEST_F(MakeToolTest, KindFollowsTheSource) {
  tools::ToolSettings settings;
  settings.name = "gh";
  settings.version = "2.0.0";
  settings.known_good_version = "1.0.0";
  settings.source = std::string("gh");
  auto tool = Make(settings);
  auto* download_tool = dynamic_cast<tools::DownloadTool*>(tool.get());
  ASSERT_NE(download_tool, nullptr);
  EXPECT_EQ(download_tool->shim_dir(), "/repo-cache/tools");
  EXPECT_EQ(download_tool->download_cache_dir(), "/download-cache");
  EXPECT_EQ(download_tool->git_bash_runtime(), nullptr);
  // Disabled: resolved at the known-good version.
  ASSERT_TRUE(download_tool->download());
  EXPECT_EQ(download_tool->download()->version(), "1.0.0");

  settings.source =
      tools::PackageProps{"eslint", {"a@1.2!"}, RuntimeType::kNode};
  // The assignment destroys the download tool, so `download_tool` must not be used from here on.
  tool = Make(settings);
  auto* package_tool = dynamic_cast<tools::PackageTool*>(tool.get());
  ASSERT_NE(package_tool, nullptr);
  EXPECT_EQ(package_tool->runtime(), node_.get());
  EXPECT_EQ(package_tool->packages().size(), 2u);

  settings.source = tools::RuntimeProps{RuntimeType::kNode, true};
  tool = Make(settings);
  auto* runtime_tool = dynamic_cast<tools::RuntimeTool*>(tool.get());
  ASSERT_NE(runtime_tool, nullptr);
  EXPECT_EQ(runtime_tool->runtime(), node_.get());
}

TEST_F(MakeToolTest, Failures) {
  tools::ToolSettings settings;
  settings.name = "x";
  settings.version = "1.0.0";
  settings.source = std::string("undefined");
  EXPECT_THROW(Make(settings), base::GslException);

  // An enabled package tool needs an enabled runtime; a missing one counts
  // as disabled.
  settings.enabled = true;
  // Two routes to one message: the lookup finds the Node.js runtime, which is disabled, and
  // returns null for Python.
  for (RuntimeType type : {RuntimeType::kNode, RuntimeType::kPython}) {
    SCOPED_TRACE(runtimes::RuntimeName(type));
    settings.source = tools::PackageProps{"p", {}, type};
    try {
      Make(settings);
      ADD_FAILURE() << "no exception";
    } catch (const base::UserException& e) {
      EXPECT_EQ(
          e.what(),
          fmt::format("Runtime '{}' (required by tool 'x') is not enabled",
                      runtimes::RuntimeName(type)));
    }
  }
  settings.enabled = false;
  // The source is still the Python package from the loop's last round, whose runtime is null; with
  // the tool disabled that is accepted.
  EXPECT_NE(Make(settings), nullptr);

  // Names become cache directories.
  settings.name = "../x";
  // The tool is still disabled here, so the name check does not depend on `enabled`.
  EXPECT_THROW(Make(settings), base::UserException);
}

}  // namespace
}  // namespace torvy::cli::context
