#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "torvy/base/download/download.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/releases/release_lookup.h"
#include "torvy/cli/runtimes/language_runtimes.h"
#include "torvy/cli/tools/tool.h"

namespace torvy::cli::tools {
namespace {

using runtimes::RuntimeType;

// The backend's answer for every project, counting the questions.
class FixedReleases : public ReleaseVersionService {
 public:
  absl::StatusOr<KnownVersion> GetLatestKnownVersion(
      std::string_view owner, std::string_view name) override {
    ++calls;
    return KnownVersion{std::string(owner), std::string(name), "v2.0.0"};
  }
  int calls = 0;
};

// A runtime whose package index is a table.
class TableRuntime : public runtimes::Runtime {
 public:
  TableRuntime(const runtimes::RuntimeConfig& config,
               std::map<std::string, std::string> latest)
      : Runtime(nullptr, config, nullptr, nullptr, {}),
        latest_(std::move(latest)) {}

  void InstallPackages(const base::ProcessEnvironment& /*caller_env*/,
                       const std::filesystem::path& /*install_dir*/,
                       const std::vector<base::NameAtVersion>& /*packages*/,
                       const base::ProcessEnvironment& /*env*/,
                       int64_t /*timeout_ms*/) override {}

  std::optional<std::string> QueryLatestVersion(
      const base::NameAtVersion& package) const override {
    auto it = latest_.find(package.name);
    if (it == latest_.end()) return std::nullopt;
    return it->second;
  }
  bool SupportsQueryLatestVersion() const override { return true; }

 private:
  std::map<std::string, std::string> latest_;
};

class LatestVersionTest : public ::testing::Test {
 protected:
  LatestVersionTest() : dir_(base::AutoDeleteDir::Create("latest_test")) {}

  ToolSettings Settings(bool pinned) const {
    ToolSettings settings;
    settings.name = "t";
    settings.version = "1.0.0";
    settings.enabled = true;
    settings.pinned = pinned;
    return settings;
  }

  std::unique_ptr<DownloadTool> Download(
      const std::string& url, bool pinned,
      base::OperatingSystem os = base::OperatingSystem::kLinux) {
    base::Download download;
    download.name = "t";
    base::DownloadEntry entry;
    entry.os = {{os, "linux"}};
    entry.url = url;
    download.downloads.push_back(entry);
    ToolSettings settings = Settings(pinned);
    settings.source = std::string("t");
    return std::make_unique<DownloadTool>(
        std::move(settings), dir_.path() / "shims", dir_.path() / "dl", nullptr,
        &download);
  }

  base::AutoDeleteDir dir_;
};

TEST_F(LatestVersionTest, DownloadToolAsksTheCodeHostUnlessPinned) {
  auto releases = std::make_shared<FixedReleases>();
  GetReleaseRunner runner(releases);
  const std::string on_host =
      "https://github.com/acme/t/releases/download/v${version}/t.tgz";
  auto tool = Download(on_host, false);
  EXPECT_TRUE(tool->SupportsQueryLatestVersion());
  EXPECT_EQ(tool->QueryLatestVersion(runner).version, "2.0.0");
  EXPECT_TRUE(tool->QueryLatestVersion(runner).package_updates.empty());

  EXPECT_EQ(Download(on_host, true)->QueryLatestVersion(runner).version,
            std::nullopt);
  EXPECT_EQ(Download("http://127.0.0.1:9/t-${version}", false)
                ->QueryLatestVersion(runner)
                .version,
            std::nullopt);
  EXPECT_EQ(releases->calls, 2);

  auto elsewhere = Download(on_host, false, base::OperatingSystem::kWindows);
  EXPECT_FALSE(elsewhere->SupportsQueryLatestVersion());
  EXPECT_THROW(elsewhere->QueryLatestVersion(runner),
               base::MissingDownloadException);
}

TEST_F(LatestVersionTest, PackageToolReportsItsPackagesThatAreNotPinned) {
  runtimes::RuntimeConfig config;
  config.type = RuntimeType::kNode;
  config.enabled = true;
  config.version = "SYSTEM";
  config.system_version = runtimes::SystemVersion::kRequired;
  config.version_commands = {{"/bin/sh -c 'echo 1.0.0'", "${semver}"}};
  auto runtime = std::make_shared<TableRuntime>(
      config, std::map<std::string, std::string>{
                  {"main", "3.0.0"}, {"a", "9"}, {"b", "2.0"}, {"c", "2.0"}});
  GetReleaseRunner runner;
  for (bool pinned : {false, true}) {
    SCOPED_TRACE(pinned);
    ToolSettings settings = Settings(pinned);
    // a is pinned, c is current, d is unknown to the index.
    settings.source = PackageProps{
        "main", {"a@1.0!", "b@1.0", "c@2.0", "d@1.0"}, RuntimeType::kNode};
    PackageTool tool(settings, dir_.path() / "shims", dir_.path() / "dl",
                     nullptr, runtime);
    EXPECT_TRUE(tool.SupportsQueryLatestVersion());
    const LatestVersionResult result = tool.QueryLatestVersion(runner);
    EXPECT_EQ(result.version,
              pinned ? std::nullopt : std::optional<std::string>("3.0.0"));
    EXPECT_EQ(result.package_updates,
              (std::vector<PackageUpdate>{{"b", "1.0", "2.0"}}));
  }
}

}  // namespace
}  // namespace torvy::cli::tools
