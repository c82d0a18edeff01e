/*
 * Drives EdgeClient through real gRPC calls to a scripted service in the same process and then
 * checks what that service received. A test fills the scripts first, makes its calls, and reads
 * the recorded metadata and deadlines once the calls have returned. FakeAuth supplies the address
 * and the tokens and shows in its saved field whether a renewal was stored. The table tests need
 * no server: they check address rewriting, error texts and the recognition of loopback targets by
 * input and expected output.
 */
#include "torvy/cli/clients/edge_client.h"

#include <gmock/gmock.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

#include "torvy/base/grpc/channel.h"
#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/clients/edge_testing.h"
#include "torvy/cli/clients/rpc_error.h"
#include "torvy/cli/config/proto/v1/user.pb.h"

namespace torvy::cli::clients {
namespace {

using config::proto::v1::UserConfig;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
namespace edge = services::edge::proto::v1;
namespace user = services::user::proto::v1;

using testing::FakeAuth;
using testing::FakeEdgeService;
using testing::kUnauthenticated;
using testing::Metadata;

// Gives each test its own server, port and tokens, since gtest builds a new fixture object per
// test; no script or record carries over.
class EdgeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port, so parallel test runs do not collide.
    // BuildAndStart() writes the number to port, which is why the address is put together last.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    auth_.address = "127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override { server_->Shutdown(); }

  GrpcResult<user::GetUserResponse> CallGetUser(EdgeClient& client) {
    return client.InvokeRpc(user::GetUserRequest(),
                            &EdgeClient::StubInterface::GetUser);
  }

  // Declared before server_ and so destroyed after it: the server keeps a plain pointer to the
  // registered service.
  FakeEdgeService service_;
  std::unique_ptr<grpc::Server> server_;
  FakeAuth auth_;
};

TEST_F(EdgeClientTest, OkCallSendsTheAccessTokenAndSource) {
  EdgeClient client(auth_);
  auto result = CallGetUser(client);
  ASSERT_TRUE(result.status.ok()) << result.status.error_message();
  EXPECT_EQ(result.response.user().email(), "a@example.com");
  // The records are multimaps ordered by key, so x-source comes before x-token whatever order the
  // client added them in.
  EXPECT_THAT(service_.user_calls,
              ElementsAre(ElementsAre(Pair("x-source", "cli"),
                                      Pair("x-token", "old-access"))));
  EXPECT_TRUE(service_.refresh_calls.empty());
  // Equal pointers show that later calls reuse the stub, and with it the channel, instead of
  // connecting anew.
  EXPECT_EQ(client.GetStub(), client.GetStub());
}

TEST_F(EdgeClientTest, UnauthenticatedThenOkRenewsOnceAndStoresTokens) {
  service_.user_script = {kUnauthenticated, grpc::Status::OK};
  EdgeClient client(auth_);
  auto result = CallGetUser(client);
  EXPECT_TRUE(result.status.ok());
  ASSERT_EQ(service_.user_calls.size(), 2u);
  // The renewal sends the refresh token under the same x-token key that GetUser uses for the
  // access token.
  EXPECT_THAT(service_.refresh_calls,
              ElementsAre(ElementsAre(Pair("x-source", "cli"),
                                      Pair("x-token", "old-refresh"))));
  // The second attempt carries the renewed token.
  EXPECT_EQ(service_.user_calls[1].find("x-token")->second, "new-access");
  ASSERT_TRUE(auth_.saved.has_value());
  EXPECT_EQ(auth_.saved->torvy_user().tokens().access_token(), "new-access");
  EXPECT_EQ(auth_.saved->torvy_user().tokens().refresh_token(), "new-refresh");
}

TEST_F(EdgeClientTest, UnauthenticatedTwiceMakesExactlyTwoAttempts) {
  // The OK in third place must stay unused. A client that kept retrying would reach it and return
  // OK, failing the status check below.
  service_.user_script = {kUnauthenticated, kUnauthenticated, grpc::Status::OK};
  EdgeClient client(auth_);
  auto result = CallGetUser(client);
  EXPECT_EQ(result.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(service_.user_calls.size(), 2u);
  EXPECT_EQ(service_.refresh_calls.size(), 1u);
}

TEST_F(EdgeClientTest, FailedRefreshStoresNothingButStillRetries) {
  service_.user_script = {kUnauthenticated, kUnauthenticated};
  // A client that ignored this status would store whatever the response holds, and saved would no
  // longer be empty.
  service_.refresh_script = {
      grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "expired")};
  EdgeClient client(auth_);
  auto result = CallGetUser(client);
  EXPECT_EQ(result.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(service_.user_calls.size(), 2u);
  EXPECT_FALSE(auth_.saved.has_value());
  EXPECT_EQ(service_.user_calls[1].find("x-token")->second, "old-access");
}

// An address that the repository's committed configuration chose gets no
// credential, and cannot replace the user's tokens through a renewal.
TEST_F(EdgeClientTest, UntrustedAddressGetsNoCredential) {
  auth_.trusted = false;
  service_.user_script = {kUnauthenticated, kUnauthenticated};
  EdgeClient client(auth_);
  CallGetUser(client);
  ASSERT_EQ(service_.user_calls.size(), 2u);
  for (const Metadata& call : service_.user_calls) {
    // The key itself is still sent; only its value is empty.
    EXPECT_THAT(call,
                ElementsAre(Pair("x-source", "cli"), Pair("x-token", "")));
  }
  EXPECT_TRUE(service_.refresh_calls.empty());
  EXPECT_FALSE(auth_.saved.has_value());

  grpc::ClientContext context;
  // The permission is asked while the metadata is added, not when the call is sent. The context
  // filled before the switch to trusted stays empty although its call goes out afterwards.
  AddApiTokenMetadata(auth_, context, "api-secret");
  auth_.trusted = true;
  grpc::ClientContext trusted;
  AddApiTokenMetadata(auth_, trusted, "api-secret");
  user::GetUserResponse response;
  // Using the stub directly skips InvokeRpc(), so the server sees just what each context holds.
  // These are calls 2 and 3, counting from 0; the script is used up by now, so both get OK.
  client.GetStub()->GetUser(&context, {}, &response);
  client.GetStub()->GetUser(&trusted, {}, &response);
  ASSERT_EQ(service_.user_calls.size(), 4u);
  EXPECT_TRUE(service_.user_calls[2].empty());
  EXPECT_THAT(service_.user_calls[3],
              ElementsAre(Pair("x-api-token", "api-secret")));
}

TEST_F(EdgeClientTest, TimeoutPutsADeadlineOnEachAttempt) {
  service_.user_script = {kUnauthenticated, grpc::Status::OK};
  EdgeClient client(auth_);
  const auto before = std::chrono::system_clock::now();
  auto result = client.InvokeRpc(user::GetUserRequest(),
                                 &EdgeClient::StubInterface::GetUser, 3);
  EXPECT_TRUE(result.status.ok());
  // One entry per attempt: each has a context of its own, and its 3 s start anew.
  ASSERT_EQ(service_.deadlines.size(), 2u);
  for (const auto& deadline : service_.deadlines) {
    // The wire rounds the time-out up; a second of slack still tells 3 s
    // from the channel's 60.
    EXPECT_LE(deadline,
              std::chrono::system_clock::now() + std::chrono::seconds(4));
    EXPECT_GT(deadline, before);
  }
  // Without a time-out the call has the default bound, not none: a backend
  // that never answers would hold the command forever.
  CallGetUser(client);
  // Together the two checks place the deadline between 8 and 11 s from now: 10 s plus 1 for
  // rounding, or minus 2 for the time the call itself took.
  EXPECT_LE(service_.deadlines.back(), std::chrono::system_clock::now() +
                                           kBackendCallTimeout +
                                           std::chrono::seconds(1));
  EXPECT_GT(service_.deadlines.back(), std::chrono::system_clock::now() +
                                           kBackendCallTimeout -
                                           std::chrono::seconds(2));
}

TEST_F(EdgeClientTest, CheckRunUpdateCarriesTheApiTokenAlone) {
  // Just one refusal is scripted. A second attempt would get OK, so the status below also proves
  // that none was made.
  service_.scripts["UpdateGitHubPrCheck"] = {kUnauthenticated};
  EdgeClient client(auth_);
  services::check::proto::v1::UpdateGitHubPrCheckRequest request;
  request.mutable_repo()->set_name("app");
  request.set_status(services::check::proto::v1::CHECK_RUN_PR_STATUS_QUEUED);
  auto result = CallUpdateGitHubPrCheck(client, "org-token", request);
  // Logged in, yet no user token, no renewal and no second attempt.
  EXPECT_EQ(result.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_THAT(service_.calls["UpdateGitHubPrCheck"],
              ElementsAre(ElementsAre(Pair("x-api-token", "org-token"))));
  EXPECT_TRUE(service_.refresh_calls.empty());
  ASSERT_EQ(service_.check_updates.size(), 1u);
  // A check run without an id yet is not check run 0.
  EXPECT_FALSE(service_.check_updates[0].has_check_run_id());
  EXPECT_EQ(service_.check_updates[0].repo().name(), "app");
  EXPECT_LE(service_.deadlines.back(), std::chrono::system_clock::now() +
                                           kBackendCallTimeout +
                                           std::chrono::seconds(1));

  // Setting 0 explicitly marks the field as present, which must survive the trip. The script is
  // empty by now, so this call succeeds.
  request.set_check_run_id(0);
  EXPECT_TRUE(
      CallUpdateGitHubPrCheck(client, "org-token", request).status.ok());
  EXPECT_TRUE(service_.check_updates[1].has_check_run_id());
}

TEST(GrpcTargetOfApiAddressTest, RemovesOneLeadingWebScheme) {
  struct Case {
    std::string address;
    std::string target;
  };
  // One prefix goes, and only in lower case at the very start: the doubled scheme keeps its second
  // half, and the upper-case and mid-text forms pass through untouched.
  for (const Case& c : std::vector<Case>{
           {"https://api.example:443", "api.example:443"},
           {"http://127.0.0.1:9", "127.0.0.1:9"},
           {"https://https://x:1", "https://x:1"},
           {"HTTPS://api.example:443", "HTTPS://api.example:443"},
           {"api.example:443/https://x", "api.example:443/https://x"},
           {"api.example:8443", "api.example:8443"},
       }) {
    base::LogCapture log;
    EXPECT_EQ(GrpcTargetOfApiAddress(c.address), c.target) << c.address;
    if (c.address != c.target) {
      EXPECT_THAT(log.text(),
                  HasSubstr("Rewriting Torvy API address for GRPC: '" +
                            c.address + "' -> '" + c.target + "'"));
    }
  }
}

TEST_F(EdgeClientTest, HttpsPrefixedAddressReachesTheServer) {
  // SetUp() stored a bare host and port; the prefix makes GetStub() go through the rewrite before
  // it creates the channel.
  auth_.address = "http://" + auth_.address;
  EdgeClient client(auth_);
  EXPECT_TRUE(CallGetUser(client).status.ok());
}

TEST(PrintRpcErrorTest, TextPerStatus) {
  struct Case {
    grpc::StatusCode code;
    std::string text;
  };
  const std::string unexpected =
      "✖ Unexpected error: please check https://status.example or contact "
      "us at https://chat.example\n";
  ::setenv("TORVY_STATUS_PAGE_URL", "https://status.example", 1);
  ::setenv("TORVY_COMMUNITY_URL", "https://chat.example", 1);
  // M is the status message. The texts for a time-out, a refused permission and a missing login
  // leave it out; codes without a text of their own, even an undefined -1, get the general text
  // with number and message.
  for (const Case& c : std::vector<Case>{
           {grpc::StatusCode::OK, ""},
           {grpc::StatusCode::INVALID_ARGUMENT, "✖ Invalid input: M\n"},
           {grpc::StatusCode::DEADLINE_EXCEEDED,
            "✖ Request timed out, try again later\n"},
           {grpc::StatusCode::NOT_FOUND, "✖ Not found: M\n"},
           {grpc::StatusCode::ALREADY_EXISTS, "✖ Already exists: M\n"},
           {grpc::StatusCode::PERMISSION_DENIED, "✖ User not authorized\n"},
           {grpc::StatusCode::FAILED_PRECONDITION,
            "✖ Failed precondition: M\n"},
           {grpc::StatusCode::UNAUTHENTICATED,
            "✖ User not logged in: please run torvy login\n"},
           {grpc::StatusCode::CANCELLED, unexpected + "[Error 1] M\n"},
           {grpc::StatusCode::UNAVAILABLE, unexpected + "[Error 14] M\n"},
           {grpc::StatusCode::DATA_LOSS, unexpected + "[Error 15] M\n"},
           {static_cast<grpc::StatusCode>(-1), unexpected + "[Error -1] M\n"},
       }) {
    EXPECT_EQ(FormatRpcError(grpc::Status(c.code, "M"), 0), c.text)
        << static_cast<int>(c.code);
  }
  ::testing::internal::CaptureStdout();
  // The results are kept until the capture ends: a failing check prints to stdout and would
  // otherwise land in the captured text.
  const bool ok_failed = PrintRpcError(grpc::Status::OK);
  const bool failed =
      PrintRpcError(grpc::Status(grpc::StatusCode::NOT_FOUND, "x"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(ok_failed);
  EXPECT_TRUE(failed);
  EXPECT_THAT(out, HasSubstr("Not found: x"));

  // Unset or empty settings name the maker's own pages.
  ::setenv("TORVY_STATUS_PAGE_URL", "", 1);
  ::unsetenv("TORVY_COMMUNITY_URL");
  EXPECT_EQ(FormatRpcError(grpc::Status(grpc::StatusCode::UNKNOWN, "M"), 0),
            "✖ Unexpected error: please check https://status.torvy.io or "
            "contact us at https://slack.torvy.io\n[Error 2] M\n");
  ::unsetenv("TORVY_STATUS_PAGE_URL");
}

TEST(ChannelTest, OnlyExactLoopbackTargetsArePlaintext) {
  for (const char* local :
       {"localhost:1", "localhost", "127.0.0.1:2", "127.255.0.9:3", "[::1]:4",
        "[::1]", "dns:///localhost:5", "unix:/tmp/s"}) {
    EXPECT_TRUE(base::IsLocalGrpcTarget(local)) << local;
  }
  // Many of these are near misses: a name that only starts like a local one, an octet of 256,
  // three parts instead of four, a port that is not a number, a "unix:" with no path. A comparison
  // by prefix alone would accept "localhost.example.net:443".
  for (const char* remote :
       {"api.example:443", "uni", "", "unix:", "10.0.0.1:1", "0.0.0.0:3",
        "localhost.example.net:443", "localhostile:1", "127.0.0.1.nip.io:80",
        "127.0.0.256:1", "127.0.0:1", "[::1].example:1", "[::2]:1",
        "localhost:http", "unixsocket:1"}) {
    EXPECT_FALSE(base::IsLocalGrpcTarget(remote)) << remote;
  }
}

}  // namespace
}  // namespace torvy::cli::clients
