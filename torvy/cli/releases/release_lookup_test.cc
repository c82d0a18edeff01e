/*
 * Runs the lookups against local HTTP and S3-style servers and a scripted backend, checking
 * results, recorded requests and log text. ReleaseLookupTest sends the code host's API calls to
 * its own server while the project URLs keep the real web domain, because owner and name are
 * parsed from them. LatestReleaseTest starts bucket servers inside its tests and reads their
 * recorded requests back as JSON. Tests that set environment variables must clear them again,
 * since the process is shared.
 */
#include "torvy/cli/releases/release_lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/net/curl_downloader.h"
#include "torvy/base/net/test_http_server.h"
#include "torvy/base/net/test_s3_server.h"
#include "torvy/base/version/log_capture_test_util.h"

namespace torvy::cli {
namespace {

using net::testing::TestHttpServer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kUrl[] = "https://github.com/acme/tools";

// Returns whatever `answer` holds at the time of the call and records the project asked for last,
// so one test can change the answer between lookups. Left alone, it fails like an unreachable
// backend.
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
  // A token in the environment of whoever runs the tests would add an authorization header and
  // break the test that expects none.
  void SetUp() override {
    ::unsetenv("GITHUB_TOKEN");
    spdlog::set_level(spdlog::level::debug);
  }
  // Runs after a failed assertion too, so the token set by one test cannot reach the next.
  void TearDown() override { ::unsetenv("GITHUB_TOKEN"); }

  // Only the API address and the timeout are replaced; `domain` keeps its default, so github.com
  // URLs still parse while the requests go to `server_`.
  GetReleaseRunner Runner(std::shared_ptr<ReleaseVersionService> service = {}) {
    return GetReleaseRunner(std::move(service),
                            {.api_base = server_.Url(""),
                             .timeout = std::chrono::milliseconds(5000)});
  }

  // Each test gets a fixture of its own, so the request counts start at zero.
  TestHttpServer server_;
  base::LogCapture log_;
};

TEST_F(ReleaseLookupTest, LatestReleaseTagFromTheCodeHost) {
  server_.Serve("/repos/acme/tools/releases/latest",
                {.body = R"({"tag_name": "v1.2.3"})"});
  auto runner = Runner();
  EXPECT_EQ(GetLatestVersion(kUrl, runner), "v1.2.3");
  // Fatal on purpose: the next line indexes the first request.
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
  // The list must fail as well, since a failing latest release alone would send the lookup here
  // for an answer.
  server_.Serve("/repos/acme/tools/releases", {.status = 500, .body = "oops"});
  auto runner = Runner();
  EXPECT_FALSE(TryGetLatestVersion(kUrl, runner).has_value());
  EXPECT_EQ(server_.requests()[0].headers.at("authorization"),
            "token sekrit-token");
  // The URL is the list's, not the one ending in /latest: the second failure is what reaches the
  // caller, while the first is logged on the way.
  EXPECT_THAT(log_.text(), HasSubstr("GitHub releases lookup failed for '" +
                                     server_.Url("/repos/acme/tools/releases") +
                                     "' code:500 body:oops"));
  // Looks for a part of the token, so a shortened form in the log would be caught too.
  EXPECT_THAT(log_.text(), Not(HasSubstr("sekrit")));
}

TEST_F(ReleaseLookupTest, WithoutLatestTheFirstOfAllReleases) {
  // Nothing is served for /releases/latest, so the first request fails and the second reads this
  // list. The older "v1" shows that the first entry is taken.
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
    // The path is served anew in each round, with only the list available, so every case goes
    // through the fallback.
    server_.Serve("/repos/acme/tools/releases", {.body = c.body});
    auto runner = Runner();
    // Caught by hand because the whole message is compared, down to the URL at its end.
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
  // The number 7 passes the check for the key and fails in the conversion to a string. Of the JSON
  // errors the Try form catches only out_of_range, so type_error leaves.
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
  // The code host's name appears here only in the path, and the lookup compares the start of the
  // URL.
  EXPECT_FALSE(TryGetLatestDownloadVersion(
                   runner, "https://example.com/github.com/acme/tools/x.tgz")
                   .has_value());
  // Zero requests show that both URLs were turned down before anything was sent.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(ReleaseLookupTest, DownloadVersionLosesOneLeadingV) {
  // Two leading letters tell removing one "v" from removing all: the download form gives "v3.1",
  // the plain form keeps "vv3.1".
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
  // The backend's answer ends the lookup, so the code host is not asked.
  EXPECT_EQ(server_.request_count(), 0u);

  // The owner matches and the name does not, which breaks the lookup's precondition; the Try form
  // lets that exception through.
  service->answer = ReleaseVersionService::KnownVersion{"acme", "other", "v9"};
  EXPECT_THROW(TryGetLatestVersion(kUrl, runner), base::GslException);

  // The service is still there but fails, a different path from a runner without one; its message
  // must show up in the log.
  service->answer = absl::UnavailableError("backend down");
  server_.Serve("/repos/acme/tools/releases/latest",
                {.body = R"({"tag_name": "v1"})"});
  EXPECT_EQ(GetLatestVersion(kUrl, runner), "v1");
  EXPECT_THAT(log_.text(),
              HasSubstr("Querying ReleaseVersionService failed with message "
                        "backend down"));
}

TEST_F(ReleaseLookupTest, ValidatedVersionsWithoutABackendAreNone) {
  // With neither flags nor service, two warnings are due: the missing flag client does not stop
  // the query, and the missing service then makes it fail.
  auto runner = Runner();
  EXPECT_TRUE(QueryValidatedVersions(runner, {"eslint"}, false).empty());
  EXPECT_THAT(log_.text(), HasSubstr("LD client failed initialization"));
  EXPECT_THAT(log_.text(),
              HasSubstr("Querying validated version from ReleaseVersionService "
                        "failed with message"));
}

// The release bucket on an S3-style server of the test's own.
class LatestReleaseTest : public ::testing::Test {
 protected:
  static std::string Config(const std::string& bucket,
                            const nlohmann::json& objects) {
    // The doubled braces matter: the library turns a list of pairs that start with a string into
    // an object, giving buckets, then the bucket's name, then its settings.
    return nlohmann::json{
        {"buckets",
         {{bucket,
           {{"region", "us-west-2"}, {"public", true}, {"objects", objects}}}}}}
        .dump();
  }
  static std::vector<nlohmann::json> Requests(
      const net::testing::TestS3Server& s) {
    std::vector<nlohmann::json> out;
    // The server records each request as one line of JSON.
    for (const std::string& line : s.Requests()) {
      out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  base::AutoDeleteDir tmp_ = base::AutoDeleteDir::Create("latest_release");
  base::LogCapture log_;
};

TEST_F(LatestReleaseTest, VersionComesFromTheObjectsMetadata) {
  const struct {
    const char* name;
    nlohmann::json objects;
    std::optional<std::string> version;
  } cases[] = {
      {"with the entry",
       {{"releases/latest",
         {{"body", ""}, {"metadata", {{"release-version", "1.4.2"}}}}}},
       "1.4.2"},
      {"without the entry",
       {{"releases/latest", {{"body", ""}, {"metadata", {{"other", "x"}}}}}},
       std::nullopt},
      {"missing object", nlohmann::json::object(), std::nullopt},
  };
  // The user's own cloud credentials stay out of an anonymous read.
  ::setenv("AWS_ACCESS_KEY_ID", "AKIDUSER", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "user-secret", 1);
  ::setenv("AWS_EC2_METADATA_DISABLED", "", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the single request counted below belongs to this case.
    net::testing::TestS3Server server(Config("bucket-a", c.objects),
                                      tmp_.path());
    EXPECT_EQ(
        GetLatestRelease({.bucket = "bucket-a", .endpoint = server.endpoint()}),
        c.version);
    const auto requests = Requests(server);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["bucket"], "bucket-a");
    EXPECT_EQ(requests[0]["key"], "releases/latest");
    // Unsigned although access keys are set in the environment above.
    EXPECT_EQ(requests[0]["signed"], false);
  }
  // Read without touching the process environment, which other threads read.
  EXPECT_STREQ(::getenv("AWS_EC2_METADATA_DISABLED"), "");
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  ::unsetenv("AWS_EC2_METADATA_DISABLED");
  EXPECT_THAT(log_.text(),
              HasSubstr("Checking for latest torvy prod version..."));
  EXPECT_THAT(
      log_.text(),
      HasSubstr("Successfully fetched latest torvy prod version: 1.4.2"));
}

TEST_F(LatestReleaseTest, UnreachableBucketGivesNothing) {
  // Keeps the waits between retries short; the server asked below is gone.
  net::internal::SetRetryWaitUnitForTesting(std::chrono::milliseconds(1));
  std::string endpoint;
  {
    // The server lives only in this block. Its address is copied out and afterwards leads to
    // nothing that answers.
    net::testing::TestS3Server gone("{}", tmp_.path());
    endpoint = gone.endpoint();
  }
  EXPECT_EQ(GetLatestRelease({.bucket = "b", .endpoint = endpoint}),
            std::nullopt);
  // An endpoint with an unsuitable scheme ends the same way, with nothing and no exception.
  EXPECT_EQ(GetLatestRelease({.bucket = "b", .endpoint = "ftp://nowhere"}),
            std::nullopt);
}

TEST_F(LatestReleaseTest, BucketAndEndpointAreSettings) {
  ::setenv("TORVY_RELEASE_BUCKET", "mine", 1);
  ::setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9", 1);
  ::unsetenv("AWS_ENDPOINT_URL_S3");
  // The S3 variable is unset here because it would win over the general endpoint being tested.
  ReleaseBucket bucket = DefaultReleaseBucket();
  EXPECT_EQ(bucket.bucket, "mine");
  EXPECT_EQ(bucket.endpoint, "http://127.0.0.1:9");
  ::setenv("TORVY_RELEASE_BUCKET", "", 1);
  ::unsetenv("AWS_ENDPOINT_URL");
  bucket = DefaultReleaseBucket();
  // A variable set to "" counts as unset, so the built-in name must come back; the test does not
  // spell that name out.
  EXPECT_FALSE(bucket.bucket.empty());
  EXPECT_NE(bucket.bucket, "mine");
  EXPECT_EQ(bucket.endpoint, "");
  ::unsetenv("TORVY_RELEASE_BUCKET");
}

}  // namespace
}  // namespace torvy::cli
