/*
 * Exercises the REST client over real HTTP exchanges with a server inside the test process.
 * FakeApi points TORVY_GITHUB_API_URL at that server, so the client code runs unchanged and finds
 * it through ApiBase. A test first registers answers with Serve, then calls the client, then
 * checks both the result and the recorded requests. The environment and the numeric-hosts switch
 * are process-wide, which is why the fixture resets them around each test.
 */
#include "torvy/cli/github/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <map>

#include "torvy/base/net/test_raw_server.h"
#include "torvy/base/version/log_capture_test_util.h"

namespace torvy::cli::github {
namespace {

using net::testing::Answer;
using net::testing::RawHttpServer;
using net::testing::RawReply;
using net::testing::RawRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// A REST API of the test's own: answers per target, 404 otherwise.
class FakeApi {
 public:
  // The handler looks up the exact request target, so a path that was not registered shows up as a
  // 404 instead of passing unnoticed. The variable is set in the body because the origin is known
  // only once server_ has been constructed.
  FakeApi()
      : server_([this](const RawRequest& request) {
          const std::lock_guard<std::mutex> lock(mutex_);
          const auto found = answers_.find(request.target);
          return RawReply{found == answers_.end()
                              ? Answer(404, R"({"message":"Not Found"})")
                              : found->second};
        }) {
    ::setenv("TORVY_GITHUB_API_URL", server_.Origin().c_str(), 1);
  }
  // Also clears a value that a test put in place of the server's origin.
  ~FakeApi() { ::unsetenv("TORVY_GITHUB_API_URL"); }

  // Replaces an earlier answer for the same target, which lets a test change the reply between
  // calls. The lock is needed because the handler reads the same map while serving requests.
  void Serve(const std::string& target, int status, const std::string& body) {
    const std::lock_guard<std::mutex> lock(mutex_);
    answers_[target] = Answer(status, body);
  }
  // Reduces the recorded requests to "METHOD target", in the server's order, so a test can check
  // which calls were made and that there were no others.
  std::vector<std::string> Targets() const {
    std::vector<std::string> targets;
    for (const RawRequest& request : server_.requests()) {
      targets.push_back(request.method + " " + request.target);
    }
    return targets;
  }
  const RawHttpServer& server() const { return server_; }

 private:
  // The order of these members matters. The handler uses the mutex and the map, so both must exist
  // before server_ is constructed and outlive it; members are destroyed in reverse order, server_
  // first.
  std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  RawHttpServer server_;
};

class ClientTest : public ::testing::Test {
 protected:
  // A GITHUB_TOKEN from the developer's shell would otherwise add an Authorization field to the
  // release lookups.
  void SetUp() override {
    ::unsetenv("GITHUB_TOKEN");
    // Lets the client's info messages through to log_, which tests search.
    spdlog::set_level(spdlog::level::debug);
  }
  // Runs even after a failed assertion, so neither the token nor the resolver switch reaches the
  // next test.
  void TearDown() override {
    ::unsetenv("GITHUB_TOKEN");
    net::internal::SetNumericHostsOnlyForTesting(false);
  }

  // GoogleTest builds a new fixture for each test, so the answers and the request list start empty
  // and indexes such as requests().at(0) are stable.
  FakeApi api_;
  Client client_{"acme/tools", "tok"};
  base::LogCapture log_;
};

TEST_F(ClientTest, PullRequestByNumberWithItsComments) {
  api_.Serve("/repos/acme/tools/issues/7", 200,
             R"({"number": 7, "comments": 2, "body": "fix"})");
  api_.Serve("/repos/acme/tools/issues/7/comments", 200,
             R"([{"body": "a"}, {"body": "b"}])");
  // The number wins over the commit.
  const std::optional<PullRequest> pull =
      GetPullRequest(client_, {.number = "7", .commit = "abc"});
  ASSERT_TRUE(pull.has_value());
  EXPECT_EQ(pull->pull_request["body"], "fix");
  EXPECT_EQ(pull->comments.size(), 2u);
  EXPECT_THAT(api_.Targets(),
              ElementsAre("GET /repos/acme/tools/issues/7",
                          "GET /repos/acme/tools/issues/7/comments"));
  // The first request stands for both, as they take their fields from the same MakeGitHubRequest.
  const RawRequest first = api_.server().requests().at(0);
  EXPECT_EQ(first.Field("Accept"), "application/vnd.github+json");
  EXPECT_EQ(first.Field("Authorization"), "Bearer tok");
  EXPECT_EQ(first.Field("X-GitHub-Api-Version"), "2022-11-28");
}

TEST_F(ClientTest, NoCommentsAskedWhenThereAreNone) {
  api_.Serve("/repos/acme/tools/issues/8", 200,
             R"({"number": 8, "comments": 0})");
  // No answer is registered for the comments path, so asking for it would give a 404 and an
  // exception.
  const std::optional<PullRequest> pull =
      GetPullRequest(Client{"acme/tools", ""}, {.number = "8"});
  ASSERT_TRUE(pull.has_value());
  EXPECT_TRUE(pull->comments.is_null());
  EXPECT_THAT(api_.Targets(), ElementsAre("GET /repos/acme/tools/issues/8"));
  // An empty token still says Bearer (the wire drops trailing blanks).
  EXPECT_EQ(api_.server().requests().at(0).Field("Authorization"), "Bearer");
  // Checked before sending as well, because the blank after "Bearer" is visible only here.
  EXPECT_THAT(MakeGitHubRequest(Client{"acme/tools", ""}).headers_,
              ElementsAre(Pair("Accept", "application/vnd.github+json"),
                          Pair("Authorization", "Bearer "),
                          Pair("X-GitHub-Api-Version", "2022-11-28")));
}

TEST_F(ClientTest, PullRequestByCommit) {
  api_.Serve("/repos/acme/tools/commits/abc/pulls", 200,
             R"([{"number": 1, "state": "closed"},
                 {"number": 2, "state": "open"}])");
  api_.Serve("/repos/acme/tools/issues/1/comments", 200, "[]");
  api_.Serve("/repos/acme/tools/issues/2/comments", 200, R"([{"body": "x"}])");

  // Number 1 is closed and gets skipped with a log line; number 2 is returned with its single
  // comment.
  std::optional<PullRequest> pull =
      GetPullRequest(client_, {.commit = "abc", .only_open = true});
  ASSERT_TRUE(pull.has_value());
  EXPECT_EQ(pull->pull_request["number"], 2);
  EXPECT_EQ(pull->comments.size(), 1u);
  EXPECT_THAT(log_.text(), HasSubstr("Skipping PR 1 state is not open"));

  // Without the filter the closed number 1 comes first and is returned.
  pull = GetPullRequest(client_, {.commit = "abc", .only_open = false});
  ASSERT_TRUE(pull.has_value());
  EXPECT_EQ(pull->pull_request["number"], 1);
  // The skipped pull request costs no comments request: two calls per lookup, four in all.
  EXPECT_THAT(api_.Targets(),
              ElementsAre("GET /repos/acme/tools/commits/abc/pulls",
                          "GET /repos/acme/tools/issues/2/comments",
                          "GET /repos/acme/tools/commits/abc/pulls",
                          "GET /repos/acme/tools/issues/1/comments"));
}

TEST_F(ClientTest, CommitsWithoutAPullRequest) {
  const struct {
    const char* name;
    const char* body;
  } cases[] = {
      {"empty list", "[]"},
      {"an object", R"({"message": "odd"})"},
      {"only closed", R"([{"number": 3, "state": "closed"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.Serve("/repos/acme/tools/commits/abc/pulls", 200, c.body);
    EXPECT_FALSE(GetPullRequest(client_, {.commit = "abc", .only_open = true})
                     .has_value());
  }
  EXPECT_FALSE(GetPullRequest(client_, {}).has_value());
  // One request for each of the three bodies; the empty query returned before sending anything.
  EXPECT_EQ(api_.Targets().size(), 3u);

  // The element is a number rather than an object, so reading its "state" fails inside the JSON
  // library. That error reaches the caller unchanged.
  api_.Serve("/repos/acme/tools/commits/abc/pulls", 200, "[7]");
  try {
    GetPullRequest(client_, {.commit = "abc"});
    ADD_FAILURE() << "no exception";
  } catch (const nlohmann::json::type_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot use value() with number"));
  }
}

TEST_F(ClientTest, ErrorsCarryTheStatusAndBodyButNoToken) {
  Client secret{"acme/tools", "sekrit-token"};
  try {
    // The "404" here is merely a pull-request number; the status comes from the server's default
    // answer, as this path is not registered.
    GetPullRequest(secret, {.number = "404"});
    ADD_FAILURE() << "no exception";
  } catch (const GitHubException& e) {
    EXPECT_STREQ(e.what(), R"(GitHub Error:404 Body:{"message":"Not Found"})");
  }
  // With status 200 the failure comes from parsing, so the exception is the JSON library's and not
  // GitHubException.
  api_.Serve("/repos/acme/tools/issues/5", 200, "not json");
  EXPECT_THROW(GetPullRequest(secret, {.number = "5"}),
               nlohmann::json::parse_error);
  EXPECT_THAT(log_.text(), Not(HasSubstr("sekrit")));

  // A host that does not resolve: status 444 with the resolver's message.
  net::internal::SetNumericHostsOnlyForTesting(true);
  ::setenv("TORVY_GITHUB_API_URL", "https://api.example.invalid", 1);
  // The address set above replaces the fake server's, and the switch makes the host name fail
  // without a real lookup, so the outcome doesn't depend on the network.
  try {
    GetPullRequest(secret, {.number = "1"});
    ADD_FAILURE() << "no exception";
  } catch (const GitHubException& e) {
    EXPECT_THAT(e.what(), HasSubstr("GitHub Error:444 Body:"));
    EXPECT_THAT(e.what(), Not(HasSubstr("sekrit")));
  }
}

TEST_F(ClientTest, CheckRunUpdateIsPatchedByteForByte) {
  api_.Serve("/repos/acme/tools/check-runs/42", 200, R"({"id": 42})");
  CheckRunUpdate update;
  update.id = 42;
  update.completed_at = "2024-05-01T10:00:00Z";
  update.status = CheckRunUpdate::Status::completed;
  update.conclusion = CheckRunUpdate::Conclusion::timed_out;
  update.output = CheckRunOutput{
      .summary = "2 issues",
      .title = "torvy",
      .text = "",
      .annotations = {{.path = "a.cc",
                       .start_line = 3,
                       .end_line = 4,
                       .start_column = 1,
                       .end_column = 9,
                       .annotation_level = CheckRunAnnotation::Level::failure,
                       .message = "bad",
                       .title = "rule"},
                      {.path = "b.py",
                       .start_line = 1,
                       .end_line = 1,
                       .annotation_level = CheckRunAnnotation::Level::warning,
                       .message = "meh"}}};
  UpdateCheckRun(client_, update);

  const RawRequest request = api_.server().requests().at(0);
  EXPECT_EQ(request.method, "PATCH");
  EXPECT_EQ(request.target, "/repos/acme/tools/check-runs/42");
  const std::string expected =
      R"({"completed_at":"2024-05-01T10:00:00Z","conclusion":"timed_out",)"
      R"("output":{"annotations":[{"annotation_level":"failure",)"
      R"("end_column":9,"end_line":4,"message":"bad","path":"a.cc",)"
      R"("start_column":1,"start_line":3,"title":"rule"},)"
      R"({"annotation_level":"warning","end_line":1,"message":"meh",)"
      R"("path":"b.py","start_line":1}],"summary":"2 issues","text":"",)"
      R"("title":"torvy"},"status":"completed"})";
  // Comparing whole strings works because the JSON object sorts its keys at every level:
  // "completed_at", "conclusion", "output", "status". The second annotation sets no columns and no
  // title, so those keys must be missing from it.
  EXPECT_EQ(request.body, expected);
  ASSERT_FALSE(request.fields.empty());
  // Content-Length is the first field on the wire, and its value must equal the byte length of the
  // body.
  EXPECT_THAT(request.fields[0],
              Pair("Content-Length", std::to_string(expected.size())));
  EXPECT_EQ(request.Field("Authorization"), "Bearer tok");

  // Only what is set goes out; a refusal is an error.
  api_.Serve("/repos/acme/tools/check-runs/43", 422, R"({"message":"no"})");
  CheckRunUpdate status_only{.id = 43,
                             .status = CheckRunUpdate::Status::in_progress};
  // The refusal arrives after the body was sent, so the request is still recorded and can be
  // checked below at index 1.
  EXPECT_THROW(UpdateCheckRun(client_, status_only), GitHubException);
  EXPECT_EQ(api_.server().requests().at(1).body, R"({"status":"in_progress"})");
}

TEST_F(ClientTest, OutputWithoutAnnotations) {
  // The three texts are sent even when empty; only "annotations" disappears.
  EXPECT_EQ(CheckRunOutputJson({}).dump(),
            R"({"summary":"","text":"","title":""})");
}

TEST_F(ClientTest, LatestAndAllReleases) {
  api_.Serve("/repos/acme/tools/releases/latest", 200, R"({"tag_name": "v2"})");
  api_.Serve("/repos/acme/tools/releases", 200,
             R"([{"tag_name": "v2"}, {"tag_name": "v1"}])");
  ::setenv("GITHUB_TOKEN", "env-token", 1);
  // The server sends a bare object for the latest release, and the caller gets it as an array of
  // one.
  EXPECT_EQ(GetLatestGitHubRelease("acme", "tools", true).dump(),
            R"([{"tag_name":"v2"}])");
  EXPECT_EQ(GetLatestGitHubRelease("acme", "tools", false).size(), 2u);
  const auto requests = api_.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  // The release lookup says "token" where the repository calls say "Bearer". The missing version
  // field shows that it does not use MakeGitHubRequest.
  EXPECT_EQ(requests[0].Field("Authorization"), "token env-token");
  EXPECT_FALSE(requests[0].Has("X-GitHub-Api-Version"));

  ::unsetenv("GITHUB_TOKEN");
  try {
    // "none" has no registered answer, so the default 404 and its body must appear in the message
    // together with the full URL.
    GetLatestGitHubRelease("acme", "none", true);
    ADD_FAILURE() << "no exception";
  } catch (const GitHubException& e) {
    EXPECT_EQ(
        e.what(),
        "GitHub releases lookup failed for '" + api_.server().Origin() +
            R"(/repos/acme/none/releases/latest' code:404 body:{"message":"Not Found"})");
  }
  // The variable was unset before this last request, so it must carry no credential at all.
  EXPECT_FALSE(api_.server().requests().back().Has("Authorization"));
}

}  // namespace
}  // namespace torvy::cli::github
