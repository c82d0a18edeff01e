/*
 * Drives Login() and GetWhoAmi() against a fake backend and compares the status, the stored user,
 * the calls made and the exact printed text. The fixture builds a context on a scratch cache,
 * swaps its output for a temporary file and, for the key press test, its input for a
 * pseudo-terminal. Tests script the fake's answers first, run one of the two functions, then read
 * the results back through Printed() and Stored(). Polls wait in real time, so a test with several
 * passes takes seconds.
 */
#include "torvy/cli/login/login.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "torvy/base/files/file.h"
#include "torvy/cli/clients/edge_testing.h"
#include "torvy/cli/config/proto/v1/user.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/login/device_auth.h"

namespace torvy::cli::login {
namespace {

namespace edge = services::edge::proto::v1;
using clients::testing::DeviceTokensAnswer;
using clients::testing::FakeEdgeServer;
using context::testing::EnvOverride;
using context::testing::ScratchDir;
using Tokens = edge::GetDeviceTokensResponse;

// A context on a scratch cache and the fake backend, printing into a file.
class LoginTest : public ::testing::Test {
 protected:
  // The variables are set before the context is built, and the output is swapped before a test
  // prints anything.
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    env_.Set("TORVY_CACHE", (scratch_.path() / "cache").string());
    env_.Set("TORVY_API_ADDRESS", server_.address());
    env_.Set("TORVY_COMMUNITY_URL", "https://chat.example");
    context_ = std::make_unique<context::AppContext>(
        nullptr, context::RunMode::kClient, context::RepoKind::kNone);
    // Without colour no escape sequences are printed, so the tests can compare whole strings.
    context_->color = 0;
    // The context keeps the standard streams it was built with; they are
    // swapped back before it goes.
    std::swap(context_->out, output_);
    clients::testing::ServeDeviceLogin(server_.service,
                                       "https://example.test/device");
  }

  // Each swap is undone by the same swap, which gives the context its own streams back before it
  // is destroyed. The terminal parts apply only to a test that called OpenTerminal().
  void TearDown() override {
    std::swap(context_->out, output_);
    if (terminal_) std::swap(context_->in, *terminal_);
    if (master_ >= 0) close(master_);
  }

  // What the context printed so far.
  std::string Printed() {
    // Reads from the start to the end, which leaves the position at the end, so that later output
    // is added after what was read.
    base::File& printed = context_->out;
    printed.Flush();
    printed.Seek(0, SEEK_SET);
    return printed.ReadRemaining();
  }

  void ClearPrinted() {
    // Rewinding matters: a stream left at its old offset would write beyond the cut and leave a
    // gap at the front.
    context_->out.Seek(0, SEEK_SET);
    context_->out.Truncate();
  }

  // Gives the context a terminal to read keys from; returns its master side.
  int OpenTerminal() {
    int slave = -1;
    EXPECT_EQ(openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
    // Takes over the slave descriptor as a read stream. After the swap `terminal_` holds the
    // context's own input until TearDown() returns it.
    terminal_.emplace(fdopen(slave, "r"), "pty");
    std::swap(context_->in, *terminal_);
    return master_;
  }

  const config::proto::v1::UserConfig& Stored() {
    // The member keeps the configuration alive behind the returned reference. The next call
    // replaces it, so don't hold a reference across two calls.
    stored_ = context_->GetUserConfig();
    return *stored_;
  }

  ScratchDir scratch_;
  EnvOverride env_;
  FakeEdgeServer server_;
  // Declared after the scratch directory, the environment and the server, and so destroyed before
  // them.
  std::unique_ptr<context::AppContext> context_;
  // The printed text while the test runs, the context's own stream after.
  base::File output_ = base::File::TempFile();
  std::optional<base::File> terminal_;
  // -1 until a terminal is opened.
  int master_ = -1;
  std::shared_ptr<const config::proto::v1::UserConfig> stored_;
};

TEST_F(LoginTest, PendingAnswersThenSuccessStoreTokensAndUser) {
  // Neither of the first two answers ends the login, so three passes are needed, at about 0, 1 and
  // 2 seconds.
  server_.service.device_token_answers = {
      DeviceTokensAnswer(Tokens::AUTHENTICATION_STATUS_PENDING),
      DeviceTokensAnswer(Tokens::AUTHENTICATION_STATUS_UNSPECIFIED),
      DeviceTokensAnswer(Tokens::AUTHENTICATION_STATUS_SUCCESS)};

  const LoginResult result = Login(*context_, "Open this", false);

  EXPECT_EQ(result.status, LoginStatus::kLoggedIn);
  ASSERT_TRUE(result.user);
  EXPECT_EQ(result.user->name, "Ada Lovelace");
  EXPECT_EQ(result.user->email, "ada@example.com");
  // One entry for each poll, all with the code the authorisation was started with.
  EXPECT_EQ(server_.service.device_codes,
            (std::vector<std::string>{"device-1", "device-1", "device-1"}));
  // The device calls carry no token; the user lookup carries the new one.
  for (const auto& call : server_.service.calls["GetDeviceTokens"]) {
    EXPECT_EQ(call.count("x-token"), 0u);
  }
  ASSERT_EQ(server_.service.user_calls.size(), 1u);
  EXPECT_EQ(server_.service.user_calls[0].find("x-token")->second, "access-1");
  const auto& user = Stored().torvy_user();
  EXPECT_EQ(user.tokens().access_token(), "access-1");
  EXPECT_EQ(user.tokens().refresh_token(), "refresh-1");
  EXPECT_EQ(user.id().value(), "user-1");
  EXPECT_EQ(user.email(), "ada@example.com");
  EXPECT_EQ(user.full_name(), "Ada Lovelace");
  // The address line ends with one line break and the success text starts with another, which
  // makes the blank line; the space before the mark comes from Login().
  EXPECT_EQ(Printed(),
            "Open this:\n\n https://example.test/device\n\n ✔ Logged In\n");
}

TEST_F(LoginTest, EveryWayAPollEnds) {
  const std::string failed_to_connect =
      "\n ✖ Failed to connect to authorization service, contact us for help "
      "at https://chat.example\n";
  // `answer` is scripted only when set, `poll_status` is the gRPC status of the poll, `tail` is
  // what follows the address line, and `polls` is the number of GetDeviceTokens calls expected.
  struct {
    const char* name;
    std::optional<Tokens> answer;
    grpc::Status poll_status;
    int32_t expires_in;
    std::optional<std::string> error;
    std::string tail;
    size_t polls;
  } cases[] = {
      {"denied", DeviceTokensAnswer(Tokens::AUTHENTICATION_STATUS_DENIED),
       grpc::Status::OK, 60, "Access Denied",
       "\n ✖ Access Denied. Please try again later or contact us for help at "
       "https://chat.example\n",
       1},
      {"poll fails", std::nullopt,
       grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), 60,
       "Failed to connect to authorization service", failed_to_connect, 1},
      // Expired before the first pass: no poll at all.
      {"expired", DeviceTokensAnswer(Tokens::AUTHENTICATION_STATUS_PENDING),
       grpc::Status::OK, 0, "Login timed out, please try again later",
       "\n ✖ Login timed out, please try again later\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the call counts at zero. The context stays the same, so
    // the test relies on it taking up the changed address for the next login.
    FakeEdgeServer server;
    env_.Set("TORVY_API_ADDRESS", server.address());
    server.service.device_auth_response.set_device_code("d");
    server.service.device_auth_response.set_verification_uri("https://v");
    server.service.device_auth_response.set_expires_in(c.expires_in);
    if (c.answer) server.service.device_token_answers = {*c.answer};
    server.service.scripts["GetDeviceTokens"] = {c.poll_status};
    ClearPrinted();

    const LoginResult result = Login(*context_, "Header", false);

    EXPECT_EQ(result.status, LoginStatus::kFailed);
    EXPECT_EQ(result.error, c.error);
    EXPECT_FALSE(result.user);
    EXPECT_EQ(server.service.CallCount("GetDeviceTokens"), c.polls);
    EXPECT_EQ(server.service.user_calls.size(), 0u);
    EXPECT_EQ(Printed(), "Header:\n\n https://v\n" + c.tail);
    // The user's file is shared by the cases, so this also holds for the ones before.
    EXPECT_FALSE(Stored().has_torvy_user());
  }
}

TEST_F(LoginTest, AFailedStartPrintsItsLineAndPollsNothing) {
  server_.service.scripts["InitiateDeviceAuth"] = {
      grpc::Status(grpc::StatusCode::INTERNAL, "broken")};

  const LoginResult result = Login(*context_, "Header", false);

  EXPECT_EQ(result.status, LoginStatus::kFailed);
  // A failed start reports through the status and the printed line, not through `error`.
  EXPECT_FALSE(result.error);
  EXPECT_EQ(server_.service.CallCount("GetDeviceTokens"), 0u);
  // No header appears, because Login() prints it only after a successful start.
  EXPECT_EQ(Printed(),
            "✖ Failed to initiate device authentication. Please try again "
            "later or contact us for help at https://chat.example\n");
}

TEST_F(LoginTest, ARefusedUserLookupKeepsTheTokens) {
  server_.service.device_token_answers = {
      DeviceTokensAnswer(Tokens::AUTHENTICATION_STATUS_SUCCESS)};
  // Refused, then refused again after the one renewal.
  server_.service.user_script = {clients::testing::kUnauthenticated,
                                 clients::testing::kUnauthenticated};
  server_.service.refresh_script = {
      grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no")};

  const LoginResult result = Login(*context_, "Header", false);

  EXPECT_EQ(result.status, LoginStatus::kNotLoggedIn);
  ASSERT_TRUE(result.error);
  // 16 is the number of gRPC's UNAUTHENTICATED. Only the start of the text is compared, as the
  // details may follow.
  EXPECT_EQ(result.error->rfind("GetUserRequest failed with status 16: no", 0),
            0u);
  EXPECT_EQ(Stored().torvy_user().tokens().access_token(), "access-1");
  // The tokens are saved before the lookup and the id only after it succeeds, so a refused lookup
  // leaves the first without the second.
  EXPECT_FALSE(Stored().torvy_user().has_id());
  EXPECT_EQ(Printed().find("Logged In"), std::string::npos);
}

TEST_F(LoginTest, TheSpaceBarSkipsAnOptionalLoginAndOtherKeysDoNot) {
  // One answer is scripted though at least three polls are needed, so the test counts on the
  // fake's later answers not ending the login.
  server_.service.device_token_answers = {
      DeviceTokensAnswer(Tokens::AUTHENTICATION_STATUS_PENDING)};
  const int master = OpenTerminal();
  // Waits for `count` polls; gives up after a while rather than hang when the
  // login ended early.
  auto wait_for_polls = [this](size_t count) {
    // 1500 rounds of 20 ms make a limit of about 30 seconds.
    for (int i = 0; i < 1500; ++i) {
      if (server_.service.CallCount("GetDeviceTokens") >= count) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  // Login() blocks the test's own thread, so the keys have to come from another.
  std::thread typist([&] {
    wait_for_polls(1);
    EXPECT_EQ(write(master, "x", 1), 1);
    // An "x" that skipped would end the polling here.
    wait_for_polls(3);
    EXPECT_EQ(write(master, " ", 1), 1);
  });

  const LoginResult result = Login(*context_, "Header", true);
  // Joined before the checks: the thread uses locals of this test by reference and the master side
  // that TearDown() closes.
  typist.join();

  EXPECT_EQ(result.status, LoginStatus::kSkipped);
  // A lower bound, since another poll may go out before the space is noticed.
  EXPECT_GE(server_.service.CallCount("GetDeviceTokens"), 3u);
  EXPECT_FALSE(Stored().has_torvy_user());
  EXPECT_EQ(Printed(),
            "Header:\n\n https://example.test/device\n\n Press spacebar to "
            "skip\n Skipping login\n");
}

TEST_F(LoginTest, WhoAmIAsksNothingWithoutTokens) {
  const LoginResult result = GetWhoAmi(*context_);
  EXPECT_EQ(result.status, LoginStatus::kNotLoggedIn);
  EXPECT_TRUE(server_.service.user_calls.empty());
  EXPECT_EQ(Printed(), "");
}

TEST_F(LoginTest, WhoAmIMapsTheLookup) {
  struct {
    const char* name;
    std::deque<grpc::Status> answers;
    LoginStatus expected;
  } cases[] = {
      {"known", {}, LoginStatus::kLoggedIn},
      {"refused twice",
       {clients::testing::kUnauthenticated, clients::testing::kUnauthenticated},
       LoginStatus::kNotLoggedIn},
      {"broken",
       {grpc::Status(grpc::StatusCode::INTERNAL, "boom")},
       LoginStatus::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one context, and the first stores an e-mail. Clearing it each time shows
    // that the e-mail checked below comes from this case's lookup.
    std::ignore = context_->GetUserConfig();
    context_->UpdateUserConfig([](config::proto::v1::UserConfig& config) {
      config.mutable_torvy_user()->mutable_tokens()->set_access_token("a");
      config.mutable_torvy_user()->clear_email();
    });
    context_->SaveUserConfig();
    server_.service.user_script = c.answers;

    const LoginResult result = GetWhoAmi(*context_);

    EXPECT_EQ(result.status, c.expected);
    // Even the failing cases leave `error` empty; GetWhoAmi() only logs the reason.
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.user.has_value(), c.expected == LoginStatus::kLoggedIn);
    EXPECT_EQ(Stored().torvy_user().email(),
              c.expected == LoginStatus::kLoggedIn ? "ada@example.com" : "");
  }
  EXPECT_EQ(Printed(), "");
}

}  // namespace
}  // namespace torvy::cli::login
