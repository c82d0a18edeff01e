#include "torvy/cli/releases/release_lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "torvy/base/exceptions.h"
#include "torvy/base/net/test_http_server.h"
#include "torvy/base/version/log_capture_test_util.h"

namespace torvy::cli {
namespace {

using net::testing::TestHttpServer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kUrl[] = "https://github.com/acme/tools";

class FakeService : public ReleaseVersionService {
 public:
  absl::StatusOr<KnownVersion> GetLatestKnownVersion(
      std::string_view owner, std::string_view name) override {
    asked = std::string(owner) + "/" + std::string(name);
    return answer;
  }
  absl::StatusOr<KnownVersion> answer = absl::UnavailableError("offline");
  std::string asked;
};

class ReleaseLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("GITHUB_TOKEN");
    spdlog::set_level(spdlog::level::debug);
  }
  void TearDown() override { ::unsetenv("GITHUB_TOKEN"); }

  GetReleaseRunner Runner(std::shared_ptr<ReleaseVersionService> service = {}) {
    return GetReleaseRunner(std::move(service),
                            {.api_base = server_.Url(""),
                             .timeout = std::chrono::milliseconds(5000)});
  }

  TestHttpServer server_;
  base::LogCapture log_;
};

TEST_F(ReleaseLookupTest, LatestReleaseTagFromTheCodeHost) {
  server_.Serve("/repos/acme/tools/releases/latest",
                {.body = R"({"tag_name": "v1.2.3"})"});
  auto runner = Runner();
  EXPECT_EQ(GetLatestVersion(kUrl, runner), "v1.2.3");
  ASSERT_EQ(server_.request_count(), 1u);
  const auto request = server_.requests()[0];
  EXPECT_EQ(request.headers.at("accept"), "*/*");
  EXPECT_FALSE(request.headers.contains("authorization"));
  EXPECT_THAT(log_.text(),
              HasSubstr("Querying ReleaseVersionService failed with message"));
}

TEST_F(ReleaseLookupTest, TokenIsSentButNeverLogged) {
  ::setenv("GITHUB_TOKEN", "sekrit-token", 1);
  server_.Serve("/repos/acme/tools/releases/latest",
                {.status = 500, .body = "oops"});
  server_.Serve("/repos/acme/tools/releases", {.status = 500, .body = "oops"});
  auto runner = Runner();
  EXPECT_FALSE(TryGetLatestVersion(kUrl, runner).has_value());
  EXPECT_EQ(server_.requests()[0].headers.at("authorization"),
            "token sekrit-token");
  EXPECT_THAT(log_.text(), HasSubstr("GitHub releases lookup failed for '" +
                                     server_.Url("/repos/acme/tools/releases") +
                                     "' code:500 body:oops"));
  EXPECT_THAT(log_.text(), Not(HasSubstr("sekrit")));
}

TEST_F(ReleaseLookupTest, WithoutLatestTheFirstOfAllReleases) {
  server_.Serve(
      "/repos/acme/tools/releases",
      {.body = R"([{"tag_name": "v2.0.0-rc1"}, {"tag_name": "v1"}])"});
  auto runner = Runner();
  EXPECT_EQ(GetLatestVersion(kUrl, runner), "v2.0.0-rc1");
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(ReleaseLookupTest, UnusableAnswersGiveNothing) {
  const struct {
    const char* name;
    const char* body;
    const char* error;
  } cases[] = {
      {"no releases", "[]", "No releases found for "},
      {"empty tag", R"([{"tag_name": ""}])",
       "Could not determine version for "},
      {"no tag", R"([{"name": "x"}])", "Could not determine version for "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Serve("/repos/acme/tools/releases", {.body = c.body});
    auto runner = Runner();
    try {
      GetLatestVersion(kUrl, runner);
      ADD_FAILURE() << "no exception";
    } catch (const GitHubException& e) {
      EXPECT_EQ(e.what(), std::string(c.error) + kUrl);
    }
    EXPECT_FALSE(TryGetLatestVersion(kUrl, runner).has_value());
  }
  EXPECT_THAT(log_.text(), HasSubstr("Tag name field was missing or empty."));
}

TEST_F(ReleaseLookupTest, AnswerOfTheWrongShapeLeavesTheTryForm) {
  server_.Serve("/repos/acme/tools/releases/latest",
                {.body = R"({"tag_name": 7})"});
  auto runner = Runner();
  EXPECT_THROW(TryGetLatestVersion(kUrl, runner), nlohmann::json::type_error);
}

TEST_F(ReleaseLookupTest, OtherHostsAreNotAsked) {
  auto runner = Runner();
  try {
    GetLatestVersion("https://gitlab.com/acme/tools", runner);
    ADD_FAILURE() << "no exception";
  } catch (const GitHubException& e) {
    EXPECT_STREQ(e.what(),
                 "Package is not a github url https://gitlab.com/acme/tools");
  }
  EXPECT_FALSE(TryGetLatestDownloadVersion(
                   runner, "https://example.com/github.com/acme/tools/x.tgz")
                   .has_value());
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(ReleaseLookupTest, DownloadVersionLosesOneLeadingV) {
  server_.Serve("/repos/acme/tools/releases/latest",
                {.body = R"({"tag_name": "vv3.1"})"});
  auto runner = Runner();
  EXPECT_EQ(TryGetLatestDownloadVersion(
                runner, "https://github.com/acme/tools/releases/download/x"),
            "v3.1");
  EXPECT_EQ(TryGetLatestVersion(kUrl, runner), "vv3.1");
}

TEST_F(ReleaseLookupTest, BackendAnswerComesFirst) {
  auto service = std::make_shared<FakeService>();
  service->answer = ReleaseVersionService::KnownVersion{"acme", "tools", "v9"};
  auto runner = Runner(service);
  EXPECT_EQ(GetLatestVersion(kUrl, runner), "v9");
  EXPECT_EQ(service->asked, "acme/tools");
  EXPECT_EQ(server_.request_count(), 0u);

  service->answer = ReleaseVersionService::KnownVersion{"acme", "other", "v9"};
  EXPECT_THROW(TryGetLatestVersion(kUrl, runner), base::GslException);

  service->answer = absl::UnavailableError("backend down");
  server_.Serve("/repos/acme/tools/releases/latest",
                {.body = R"({"tag_name": "v1"})"});
  EXPECT_EQ(GetLatestVersion(kUrl, runner), "v1");
  EXPECT_THAT(log_.text(),
              HasSubstr("Querying ReleaseVersionService failed with message "
                        "backend down"));
}

}  // namespace
}  // namespace torvy::cli
