#include "torvy/cli/commands/plugin_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/files/file.h"
#include "torvy/base/net/test_http_server.h"
#include "torvy/cli/clients/edge_testing.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/plugins/plugin_test_util.h"

namespace torvy::cli::plugin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr char kConfig[] = "version: 0.1\ncli:\n  version: 1.22.2\n";
constexpr char kUri[] = "https://github.com/acme/plugins";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// `plugins add` without a ref, in a set-up repository, against a code host
// and archive store of the test's own.
class AddLatestTest : public ::testing::Test {
 protected:
  AddLatestTest() {
    env_.Set("TORVY_CACHE", (scratch_.path() / "cache").string());
    env_.Set("TORVY_PLUGINS_CACHE", (scratch_.path() / "plugins").string());
    env_.Set("TORVY_PLUGIN_REF_CONSTRAINT", std::nullopt);
    // The backend knows no version, so the code host is asked.
    backend_.service.scripts["GetLatestKnownVersion"] = {
        grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown")};
    env_.Set("TORVY_API_ADDRESS", backend_.address());
    env_.Set("GITHUB_TOKEN", std::nullopt);
    env_.Set("HOME", scratch_.path().string());
    fs::create_directories(repo_ / ".torvy");
    std::ofstream(repo_ / ".torvy" / "torvy.yaml") << kConfig;
    context_ = std::make_unique<context::AppContext>(
        context::TryPreparePaths(repo_, scratch_.path() / "cache"),
        context::RunMode::kClient, context::RepoKind::kTorvy);
    context_->color = 0;
    // The standard streams must stay open: they are swapped out, not
    // replaced.
    std::swap(context_->out, out_);
    // The answer to "use the latest release?".
    in_.Write("y\n");
    in_.Seek(0, SEEK_SET);
    std::swap(context_->in, in_);
  }
  ~AddLatestTest() override {
    std::swap(context_->out, out_);
    std::swap(context_->in, in_);
  }

  int Add() {
    const std::string zip =
        plugins::ZipBytes({{"plugins-2.0.0/plugin.yaml", "version: '0.1'\n"}});
    plugins::DownloaderFactory archives = [this, zip](std::string url) {
      return std::make_unique<plugins::BytesDownloader>(std::move(url), zip,
                                                        &archive_urls_);
    };
    plugins::AddOptions options;
    options.id = "acme";
    options.uri = kUri;
    return plugins::Add(MakeAddEnvironment(*context_,
                                           {.api_base = server_.Url(""),
                                            .timeout = std::chrono::seconds(5)},
                                           archives),
                        options);
  }

  clients::testing::FakeEdgeServer backend_;
  context::testing::ScratchDir scratch_;
  context::testing::EnvOverride env_;
  const fs::path repo_ = scratch_.path() / "repo";
  std::unique_ptr<context::AppContext> context_;
  base::File out_ = base::File::TempFile();
  base::File in_ = base::File::TempFile();
  net::testing::TestHttpServer server_;
  std::vector<std::string> archive_urls_;
};

TEST_F(AddLatestTest, RecordsTheLatestRelease) {
  server_.Serve("/repos/acme/plugins/releases/latest",
                {.body = R"({"tag_name": "v2.0.0"})"});
  EXPECT_EQ(Add(), 0) << context_->out.ReadAll();
  EXPECT_THAT(
      context_->out.ReadAll(),
      HasSubstr("Added plugin 'acme' from " + std::string(kUri) + "@v2.0.0"));
  const std::string config = ReadText(repo_ / ".torvy" / "torvy.yaml");
  EXPECT_THAT(config, HasSubstr("id: acme"));
  EXPECT_THAT(config, HasSubstr("uri: " + std::string(kUri)));
  EXPECT_THAT(config, HasSubstr("ref: v2.0.0"));
  ASSERT_FALSE(server_.requests().empty());
  EXPECT_EQ(server_.requests().front().path,
            "/repos/acme/plugins/releases/latest");
  // The release's archive, from the archive store given, never elsewhere.
  ASSERT_FALSE(archive_urls_.empty());
  EXPECT_THAT(archive_urls_,
              ::testing::Each(std::string(kUri) + "/archive/v2.0.0.zip"));
}

TEST_F(AddLatestTest, WithoutAReleaseNothingIsWritten) {
  // The code host knows no release: 404 to every question.
  EXPECT_EQ(Add(), 1);
  EXPECT_EQ(context_->out.ReadAll(),
            "No version was specified; would you like to use the latest "
            "release? [y/N] ✖ Failed to determine latest release for '" +
                std::string(kUri) + "'\n");
  EXPECT_EQ(ReadText(repo_ / ".torvy" / "torvy.yaml"), kConfig);
  EXPECT_FALSE(server_.requests().empty());
  EXPECT_TRUE(archive_urls_.empty());
}

}  // namespace
}  // namespace torvy::cli::plugin
