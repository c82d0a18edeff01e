/*
 * Runs release-version lookups and validated-version queries against a fake gRPC backend and a
 * local HTTP server, then checks the answer, the requests each server received and the log text.
 * The fixture owns the fakes and builds runners from their addresses, so a test steers a query by
 * changing the fakes: it scripts statuses, fills responses or edits the account settings. Scripted
 * statuses are used up one per call, after which the prepared response is given. TORVY_TELEMETRY,
 * GITHUB_TOKEN and the log level belong to the whole process, so SetUp() puts them in a known
 * state before each test.
 */
#include "torvy/cli/clients/release_version_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include "torvy/base/exceptions.h"
#include "torvy/base/feature_flags.h"
#include "torvy/base/net/test_http_server.h"
#include "torvy/base/version/build_version.h"
#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/clients/edge_testing.h"

namespace torvy::cli::clients {
namespace {

using ::testing::ElementsAre;
using testing::FakeAuth;
using testing::FakeEdgeServer;
using testing::FakeFlags;
using ::testing::HasSubstr;
using testing::kUnauthenticated;
using testing::Metadata;
using ::testing::Not;
using ::testing::Pair;
namespace rv = services::release_version::proto::v1;

// The backend receives this as host Github, owner acme and name tools; the code host receives it
// as the path /repos/acme/tools/releases/latest. Answers prepared in the tests must use the same
// owner and name.
constexpr char kUrl[] = "https://github.com/acme/tools";

class ReleaseVersionClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp() keeps the test body from running, so no test goes on with the
    // address of a backend that did not start.
    ASSERT_TRUE(backend_.started());
    auth_.address = backend_.address();
    ::unsetenv("GITHUB_TOKEN");
    ::unsetenv("TORVY_TELEMETRY");
    // Several tests match log text, so debug messages must not be dropped by the level.
    spdlog::set_level(spdlog::level::debug);
  }
  // The flag test ends with a value that makes queries throw; left in the environment, it would
  // reach whatever runs next in this process.
  void TearDown() override { ::unsetenv("TORVY_TELEMETRY"); }

  GetReleaseRunner Runner() {
    // Url("") gives the bare base address of the local server, so the fallback never leaves the
    // machine. The timeout bounds how long a stuck request can hold up a test.
    return MakeReleaseRunner(auth_, {.api_base = code_host_.Url(""),
                                     .timeout = std::chrono::seconds(5)});
  }
  GetReleaseRunner RunnerWithFlags(std::shared_ptr<FakeFlags> flags) {
    // This runner is built only to borrow its code host; the service is made anew so that the
    // flags can be passed in. The result holds a pointer to auth_, which outlives it because
    // runners are locals of the test body.
    GetReleaseRunner base = Runner();
    return GetReleaseRunner(MakeReleaseVersionService(auth_), base.code_host(),
                            &auth_, std::move(flags));
  }
  static rv::ValidatedVersionResult Result(const std::string& linter,
                                           std::optional<std::string> version) {
    rv::ValidatedVersionResult result;
    result.set_linter(linter);
    // An absent version stays unset in the message, which differs from one set to an empty string.
    // The table of validated versions uses both forms.
    if (version) result.set_version(*version);
    return result;
  }
  // A method that was never called reads as an empty list, so tests can check for silence without
  // looking the name up first.
  const std::vector<Metadata>& Calls(const std::string& method) {
    return backend_.service.calls[method];
  }

  FakeEdgeServer backend_;
  FakeAuth auth_;
  net::testing::TestHttpServer code_host_;
  // Declared last, the capture is constructed after both servers and destroyed before them.
  base::LogCapture log_;
};

TEST_F(ReleaseVersionClientTest, BackendIsAskedFirstWithTheUsersTokens) {
  // A reference into the fake, so the edit near the end of the test changes the next answer
  // without a new runner.
  auto& known = backend_.service.known_response;
  known.mutable_repo()->set_owner("acme");
  known.mutable_repo()->set_name("tools");
  known.set_version("v9.0.0");
  auto runner = Runner();
  EXPECT_EQ(GetLatestVersion(kUrl, runner), "v9.0.0");
  ASSERT_EQ(backend_.service.known_requests.size(), 1u);
  const auto& repo = backend_.service.known_requests[0].repo();
  EXPECT_EQ(repo.host(), "Github");
  EXPECT_EQ(repo.owner(), "acme");
  EXPECT_EQ(repo.name(), "tools");
  // The nested matchers demand exactly one call with exactly these two metadata entries; a
  // repeated call or an additional entry fails the test.
  EXPECT_THAT(Calls("GetLatestKnownVersion"),
              ElementsAre(ElementsAre(Pair("x-source", "cli"),
                                      Pair("x-token", "old-access"))));
  // An answer from the backend is enough on its own: the code host is not consulted to confirm it.
  EXPECT_EQ(code_host_.request_count(), 0u);
  EXPECT_THAT(log_.text(), HasSubstr("Retrieved version v9.0.0 from "
                                     "ReleaseVersionService for acme:tools"));

  // An answer about another project breaks the backend's contract.
  known.mutable_repo()->set_name("other");
  // The reply now names acme:other while the URL still asks for acme:tools. This throws, whereas a
  // failed call falls back to the code host, as the next test shows.
  EXPECT_THROW(GetLatestVersion(kUrl, runner), base::GslException);
}

TEST_F(ReleaseVersionClientTest, FailedBackendCallFallsBackToTheCodeHost) {
  // One scripted status covers the single backend call expected here; the answer has to come from
  // the code host.
  backend_.service.scripts["GetLatestKnownVersion"] = {
      grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown project")};
  code_host_.Serve("/repos/acme/tools/releases/latest",
                   {.body = R"({"tag_name": "v1.0.0"})"});
  auto runner = Runner();
  EXPECT_EQ(TryGetLatestVersion(kUrl, runner), "v1.0.0");
  EXPECT_EQ(code_host_.request_count(), 1u);
  // The log carries the status message itself, which tells a reader why the fallback was taken.
  EXPECT_THAT(log_.text(), HasSubstr("Querying ReleaseVersionService failed "
                                     "with message unknown project"));
}

// Each method is rejected once, so each lookup makes two calls with a refresh in between. The
// first goes old-access, refresh, new-access; the second starts with new-access, is rejected, and
// refreshes again. That makes four calls and two refreshes.
TEST_F(ReleaseVersionClientTest, ExpiredTokenIsRenewedOnceForEachLookup) {
  backend_.service.known_response.mutable_repo()->set_owner("acme");
  backend_.service.known_response.mutable_repo()->set_name("tools");
  backend_.service.known_response.set_version("v2");
  backend_.service.scripts["GetLatestKnownVersion"] = {kUnauthenticated};
  backend_.service.scripts["GetLatestValidatedVersions"] = {kUnauthenticated};
  *backend_.service.validated_response.add_results() =
      Result("eslint", "9.1.0");
  auto runner = Runner();
  EXPECT_EQ(GetLatestVersion(kUrl, runner), "v2");
  const auto& known = Calls("GetLatestKnownVersion");
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known[1].find("x-token")->second, "new-access");
  EXPECT_EQ(QueryValidatedVersions(runner, {"eslint"}, false),
            (std::map<std::string, std::string>{{"eslint", "9.1.0"}}));
  const auto& validated = Calls("GetLatestValidatedVersions");
  ASSERT_EQ(validated.size(), 2u);
  // The second lookup already starts with the renewed token, so the first renewal outlives the
  // lookup that caused it.
  EXPECT_EQ(validated[0].find("x-token")->second, "new-access");
  EXPECT_EQ(validated[1].find("x-token")->second, "new-access");
  EXPECT_EQ(backend_.service.refresh_calls.size(), 2u);
  // The renewed tokens must also be saved, refresh token included, or the next login state would
  // still hold the old pair.
  ASSERT_TRUE(auth_.saved.has_value());
  EXPECT_EQ(auth_.saved->torvy_user().tokens().refresh_token(), "new-refresh");
}

TEST_F(ReleaseVersionClientTest, ValidatedVersionsKeepPresentNonEmptyOnes) {
  const struct {
    const char* name;
    std::vector<rv::ValidatedVersionResult> results;
    std::map<std::string, std::string> expected;
    // Counts results with a non-empty version, not entries of the map. In the last case 1.0 and
    // 2.0 both count, giving 2, although the map keeps only 2.0; the absent version neither counts
    // nor erases it.
    size_t valid;
  } cases[] = {
      {"no results", {}, {}, 0},
      {"absent and empty versions",
       {Result("a", std::nullopt), Result("b", ""), Result("c", "1.0")},
       {{"c", "1.0"}},
       1},
      {"a later result wins",
       {Result("a", "1.0"), Result("a", "2.0"), Result("a", std::nullopt)},
       {{"a", "2.0"}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture per case keeps the counts logged by an earlier case from satisfying this one's
    // match.
    base::LogCapture log;
    // The fake outlives the loop's cases, so results of the previous case would otherwise be added
    // to.
    backend_.service.validated_response.clear_results();
    for (const auto& result : c.results) {
      *backend_.service.validated_response.add_results() = result;
    }
    auto runner = Runner();
    EXPECT_EQ(QueryValidatedVersions(runner, {"c", "a", "b"}, false),
              c.expected);
    EXPECT_THAT(log.text(),
                HasSubstr("Retrieved " + std::to_string(c.results.size()) +
                          " linter-version pairs from ReleaseVersionService"));
    EXPECT_THAT(log.text(), HasSubstr(std::to_string(c.valid) +
                                      " linter-version pairs contained valid"));
  }
}

TEST_F(ReleaseVersionClientTest, ValidatedVersionsRequestNamesWhatIsAsked) {
  auto runner = Runner();
  QueryValidatedVersions(runner, {"ruff", "eslint"}, false);
  // Changed after the runner was built, yet the second request carries it: the reference is read
  // for each query and not fixed at construction.
  auth_.plugins_ref = "v1.6.0";
  // An empty set of linters still sends a request, which the count of two below relies on.
  QueryValidatedVersions(runner, {}, false);
  const auto& requests = backend_.service.validated_requests;
  ASSERT_EQ(requests.size(), 2u);
  // Given as ruff, eslint, the names arrive as eslint, ruff.
  EXPECT_THAT(requests[0].linter(), ElementsAre("eslint", "ruff"));
  EXPECT_EQ(requests[0].cli_version(), std::string(base::BuildVersionText()));
  // With no plugins reference set, the field holds this placeholder and is not left empty.
  EXPECT_EQ(requests[0].plugin_version(), "MISSING");
  EXPECT_EQ(requests[1].plugin_version(), "v1.6.0");
}

TEST_F(ReleaseVersionClientTest, FailedValidatedVersionsQueryGivesNone) {
  backend_.service.scripts["GetLatestValidatedVersions"] = {
      grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")};
  *backend_.service.validated_response.add_results() = Result("a", "1");
  auto runner = Runner();
  // A result is prepared as well, so the empty map comes from the failure and not from a lack of
  // data.
  EXPECT_TRUE(QueryValidatedVersions(runner, {"a"}, false).empty());
  EXPECT_THAT(log_.text(), HasSubstr("Querying validated version from "
                                     "ReleaseVersionService failed with "
                                     "message down"));
}

TEST_F(ReleaseVersionClientTest, ABackendThatTimedOutIsNotAskedAgainForAWhile) {
  // Taken before the query, because the notice is asked for lookups from this moment on.
  const auto start = std::chrono::steady_clock::now();
  // Scripting the status gives the effect of a timeout without waiting for one.
  backend_.service.scripts["GetLatestValidatedVersions"] = {
      grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded")};
  auto runner = Runner();
  EXPECT_TRUE(QueryValidatedVersions(runner, {"a"}, false).empty());
  // value_or("") turns a missing notice into a failed match, where reading an empty optional would
  // be undefined.
  EXPECT_THAT(UnansweredLookupNotice(start).value_or(""),
              HasSubstr("did not answer within 10 s"));
  // Another runner's lookup goes to the code host straight away: each
  // linter's would wait as long again.
  code_host_.Serve("/repos/acme/tools/releases/latest",
                   {.body = R"({"tag_name": "v1.0.0"})"});
  // A second mark, set after the first timeout, so that a notice asked from here can only stem
  // from the lookup below.
  const auto later = std::chrono::steady_clock::now();
  auto other = Runner();
  EXPECT_EQ(TryGetLatestVersion(kUrl, other), "v1.0.0");
  EXPECT_EQ(Calls("GetLatestValidatedVersions").size(), 1u);
  // The timeout was on the other method, yet this one is skipped too: the silence counts for the
  // backend as a whole and is shared between runners.
  EXPECT_TRUE(Calls("GetLatestKnownVersion").empty());
  // That lookup went without the answer too, and says so.
  EXPECT_TRUE(UnansweredLookupNotice(later).has_value());
}

// UNAVAILABLE is a reply, so the backend stays in use and the second query reaches it.
TEST_F(ReleaseVersionClientTest, AnAnsweredFailureIsNoSilence) {
  const auto start = std::chrono::steady_clock::now();
  backend_.service.scripts["GetLatestValidatedVersions"] = {
      grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")};
  auto runner = Runner();
  EXPECT_TRUE(QueryValidatedVersions(runner, {"a"}, false).empty());
  // The script is used up by now; this call gets the default response, which has no results, so it
  // is empty for a different reason than the first.
  EXPECT_TRUE(QueryValidatedVersions(runner, {"a"}, false).empty());
  EXPECT_EQ(Calls("GetLatestValidatedVersions").size(), 2u);
  EXPECT_FALSE(UnansweredLookupNotice(start).has_value());
}

TEST_F(ReleaseVersionClientTest, FlagAndBypassDecideWhetherToAsk) {
  // TORVY_TELEMETRY outranks the account setting: "off" wins over true in the first case and "dev"
  // over false in the second. The setting is given a say only when the variable is unset. With
  // telemetry off the flag is not read and the query runs; otherwise the flag decides, and bypass
  // stops the query even when the flag is on.
  const struct {
    const char* name;
    const char* telemetry;  // null: unset
    bool telemetry_setting;
    bool flag;
    bool bypass;
    bool flag_read;
    bool asked;
    const char* log;
  } cases[] = {
      {"telemetry off: flag unread, query runs", "off", true, false, false,
       false, true, "LD client failed initialization"},
      {"flag off", "dev", false, false, false, true, false,
       "bypass_validated: false, ld: true"},
      {"flag on", "prod", false, true, false, true, true, nullptr},
      {"bypass", "dev", false, true, true, true, false,
       "bypass_validated: true, ld: false"},
      {"unset, telemetry not allowed: off", nullptr, false, false, false, false,
       true, "LD client failed initialization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture log;
    if (c.telemetry) {
      ::setenv("TORVY_TELEMETRY", c.telemetry, 1);
    } else {
      ::unsetenv("TORVY_TELEMETRY");
    }
    auth_.telemetry = c.telemetry_setting;
    auto flags = std::make_shared<FakeFlags>();
    flags->value = c.flag;
    auto runner = RunnerWithFlags(flags);
    // The fake records requests across all cases, so each case compares with the count before its
    // own query.
    const size_t before = backend_.service.validated_requests.size();
    QueryValidatedVersions(runner, {"a"}, c.bypass);
    EXPECT_EQ(backend_.service.validated_requests.size() - before,
              c.asked ? 1u : 0u);
    if (c.flag_read) {
      // Exactly one read of this flag is expected; a second one would fail the match.
      EXPECT_THAT(flags->asked,
                  ElementsAre(Pair("enableCliValidatedVersionQuery", true)));
    } else {
      EXPECT_TRUE(flags->asked.empty());
    }
    if (c.log) {
      EXPECT_THAT(log.text(), HasSubstr(c.log));
    }
  }
  ::setenv("TORVY_TELEMETRY", "sometimes", 1);
  // An unknown word is an error and is not taken as off. The runner is built outside the
  // expectation, so the throw has to come from the query.
  auto runner = Runner();
  EXPECT_THROW(QueryValidatedVersions(runner, {"a"}, false),
               base::UserException);
}

TEST_F(ReleaseVersionClientTest, UntrustedAddressGetsNoTokenForLookups) {
  auth_.trusted = false;
  auto runner = Runner();
  QueryValidatedVersions(runner, {"a"}, false);
  // The call is still made and the x-token entry is still sent, but with an empty value.
  EXPECT_THAT(
      Calls("GetLatestValidatedVersions"),
      ElementsAre(ElementsAre(Pair("x-source", "cli"), Pair("x-token", ""))));
  EXPECT_THAT(log_.text(), Not(HasSubstr("old-access")));
}

}  // namespace
}  // namespace torvy::cli::clients
