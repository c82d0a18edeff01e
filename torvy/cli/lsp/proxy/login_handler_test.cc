/*
 * Drives the login handler against a fake backend whose answers each test scripts, and watches the
 * outcome through a recording subscriber. Login() reports its result from a worker thread, so the
 * tests wait for a number of published states instead of reading the state straight after the
 * call. The recorder collects over a whole test; loops over cases therefore wait for one more
 * state per round and look at the last. What was sent and stored is then read from the fake
 * service and the user config.
 */
#include "torvy/cli/lsp/proxy/login_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "torvy/cli/clients/edge_testing.h"
#include "torvy/cli/config/proto/v1/user.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/lsp/proxy/server_context.h"

namespace torvy::cli::lsp {
namespace {

namespace edge = services::edge::proto::v1;
using clients::testing::DeviceTokensAnswer;
using clients::testing::FakeEdgeServer;
using context::testing::EnvOverride;
using context::testing::ScratchDir;
using Tokens = edge::GetDeviceTokensResponse;

// Every state a subscriber was called with.
class Recorder {
 public:
  // The handler keeps the address of this member, so the recorder must outlive the subscription.
  // It may be called from a worker while the test reads, hence the lock.
  LoginHandler::Subscriber subscriber = [this](const LoginState& state) {
    std::lock_guard lock(mutex_);
    states_.push_back(state);
    changed_.notify_all();
  };

  // The states once there are `count` of them; fails after a long wait.
  std::vector<LoginState> WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    // On a timeout this records a failure and goes on, so the caller still receives the states
    // that did arrive.
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(60),
                                  [&] { return states_.size() >= count; }))
        << "only " << states_.size() << " states";
    return states_;
  }

  // Does not wait, which suits checks that nothing was published.
  std::vector<LoginState> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LoginState> states_;
};

LoginState Error(const std::string& text) {
  return {
      .status = kLoginStateError, .info = std::nullopt, .error_message = text};
}

class LoginHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    // The overrides are in place before the application context is created, so that it works with
    // the scratch cache and the fake server. The community address reappears in the expected error
    // texts.
    env_.Set("TORVY_CACHE", (scratch_.path() / "cache").string());
    env_.Set("TORVY_API_ADDRESS", server_.address());
    env_.Set("TORVY_COMMUNITY_URL", "https://chat.example");
    app_ = std::make_unique<context::AppContext>(
        nullptr, context::RunMode::kLspProxy, context::RepoKind::kNone);
    context_ = std::make_shared<ServerContext>(
        nullptr, app_.get(), ServerOptions(), input_, output_);
    handler_ = std::make_unique<LoginHandler>(context_);
    unsubscribe_ = handler_->AddSubscriber(&recorder_.subscriber);
    clients::testing::ServeDeviceLogin(server_.service, "https://v.test/d");
  }

  void TearDown() override {
    // Before the handler goes, because the function reaches into it. After a failed SetUp
    // assertion this could still be empty.
    unsubscribe_();
    handler_.reset();
  }

  // Stores a token without a name or email, so the user details seen after a refresh must come
  // from the lookup.
  void StoreAccessToken() {
    std::ignore = app_->GetUserConfig();
    app_->UpdateUserConfig([](config::proto::v1::UserConfig& config) {
      config.mutable_torvy_user()->mutable_tokens()->set_access_token("a");
    });
    app_->SaveUserConfig();
  }

  ScratchDir scratch_;
  EnvOverride env_;
  FakeEdgeServer server_;
  std::unique_ptr<context::AppContext> app_;
  std::istringstream input_;
  std::ostringstream output_;
  std::shared_ptr<ServerContext> context_;
  Recorder recorder_;
  std::unique_ptr<LoginHandler> handler_;
  std::function<void()> unsubscribe_;
};

const LoginState kLoggedIn{.status = kLoginStateLoggedIn,
                           .info = LoginUserInfo{.username = "Ada Lovelace",
                                                 .email = "ada@example.com"},
                           .error_message = std::nullopt};
const LoginState kLoggedOut{.status = kLoginStateLoggedOut,
                            .info = std::nullopt,
                            .error_message = std::nullopt};

// Without a token the answer is signed out, and the backend is not contacted.
TEST_F(LoginHandlerTest, ARefreshWithoutTokensAsksNothing) {
  handler_->RefreshState();
  EXPECT_EQ(recorder_.WaitFor(1), std::vector<LoginState>{kLoggedOut});
  EXPECT_TRUE(server_.service.user_calls.empty());
}

// An empty script lets the lookup succeed. Two unauthenticated answers mean signed out, whereas
// another failure is an error state, since it says nothing about whether the user is signed in.
TEST_F(LoginHandlerTest, ARefreshMapsTheUserLookup) {
  struct {
    const char* name;
    std::deque<grpc::Status> answers;
    LoginState expected;
  } cases[] = {
      {"known", {}, kLoggedIn},
      {"refused",
       {clients::testing::kUnauthenticated, clients::testing::kUnauthenticated},
       kLoggedOut},
      {"broken",
       {grpc::Status(grpc::StatusCode::INTERNAL, "boom")},
       Error("Login failed, please try again later")},
  };
  size_t published = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored anew in each round, so a case does not depend on what the one before left in the
    // config.
    StoreAccessToken();
    server_.service.user_script = c.answers;
    handler_->RefreshState();
    EXPECT_EQ(recorder_.WaitFor(++published).back(), c.expected);
    EXPECT_EQ(handler_->state(), c.expected);
  }
}

TEST_F(LoginHandlerTest, ALoginPollsUntilConfirmedAndStoresTheUser) {
  server_.service.device_token_answers = {
      DeviceTokensAnswer(Tokens::AUTHENTICATION_STATUS_PENDING),
      DeviceTokensAnswer(Tokens::AUTHENTICATION_STATUS_SUCCESS)};

  EXPECT_EQ(handler_->Login(), "https://v.test/d");

  // Exactly one state: the pending answer publishes nothing.
  EXPECT_EQ(recorder_.WaitFor(1), std::vector<LoginState>{kLoggedIn});
  // Two polls, pending and then success, both with the same device code.
  EXPECT_EQ(server_.service.device_codes,
            (std::vector<std::string>{"device-1", "device-1"}));
  const auto stored = app_->GetUserConfig()->torvy_user();
  EXPECT_EQ(stored.tokens().access_token(), "access-1");
  EXPECT_EQ(stored.tokens().refresh_token(), "refresh-1");
  EXPECT_EQ(stored.id().value(), "user-1");
  EXPECT_EQ(stored.email(), "ada@example.com");
  EXPECT_EQ(stored.full_name(), "Ada Lovelace");
}

TEST_F(LoginHandlerTest, EveryFailedLoginEndsInItsErrorState) {
  // Each row breaks the login at another point: the deadline, the user's decision, the poll
  // request and the user lookup after a successful poll.
  struct {
    const char* name;
    int32_t expires_in;
    std::optional<Tokens> answer;
    grpc::Status poll_status;
    grpc::Status lookup_status;
    std::string text;
  } cases[] = {
      {"expired", 0, DeviceTokensAnswer(Tokens::AUTHENTICATION_STATUS_PENDING),
       grpc::Status::OK, grpc::Status::OK,
       "Login timed out, please try again later"},
      {"denied", 60, DeviceTokensAnswer(Tokens::AUTHENTICATION_STATUS_DENIED),
       grpc::Status::OK, grpc::Status::OK,
       "Access Denied. Please try again later or contact us for help at "
       "https://chat.example"},
      {"poll fails", 60, std::nullopt,
       grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), grpc::Status::OK,
       "Failed to connect to authorization service, contact us for help at "
       "https://chat.example"},
      {"lookup fails", 60,
       DeviceTokensAnswer(Tokens::AUTHENTICATION_STATUS_SUCCESS),
       grpc::Status::OK, grpc::Status(grpc::StatusCode::INTERNAL, "boom"),
       "Login failed, please try again later"},
  };
  size_t published = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.service.device_auth_response.set_expires_in(c.expires_in);
    // The row without an answer needs this: it would otherwise inherit the answer of the previous
    // row.
    server_.service.device_token_answers.clear();
    if (c.answer) server_.service.device_token_answers = {*c.answer};
    server_.service.scripts["GetDeviceTokens"] = {c.poll_status};
    server_.service.user_script = {c.lookup_status};

    // The address is returned in every row, as these failures happen after the start and reach the
    // editor through the published state.
    EXPECT_EQ(handler_->Login(), "https://v.test/d");

    EXPECT_EQ(recorder_.WaitFor(++published).back(), Error(c.text));
  }
  // The expired login never polled.
  EXPECT_EQ(server_.service.device_codes.size(), 3u);
}

TEST_F(LoginHandlerTest, AFailedStartReturnsNoAddress) {
  server_.service.scripts["InitiateDeviceAuth"] = {
      grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")};
  // The failure is published before Login() returns, and no polling job is queued.
  EXPECT_EQ(handler_->Login(), std::nullopt);
  EXPECT_EQ(recorder_.WaitFor(1),
            std::vector<LoginState>{Error(
                "Failed to initiate device authentication, try again later")});
}

TEST_F(LoginHandlerTest, LogoutForgetsTheUserEvenWhenNobodyWasLoggedIn) {
  handler_->Logout();
  StoreAccessToken();
  // The first logout had no user to clear and the second removes a stored token; both publish the
  // signed-out state.
  handler_->Logout();
  EXPECT_EQ(recorder_.WaitFor(2),
            (std::vector<LoginState>{kLoggedOut, kLoggedOut}));
  EXPECT_FALSE(app_->GetUserConfig()->has_torvy_user());
  // The logout leaves the rest of the config alone, including the anonymous id.
  EXPECT_FALSE(app_->GetUserConfig()->anonymous_id().empty());
}

TEST_F(LoginHandlerTest, ADestroyedHandlerEndsItsLoginsQuietly) {
  server_.service.device_token_answers = {
      DeviceTokensAnswer(Tokens::AUTHENTICATION_STATUS_PENDING)};
  ASSERT_TRUE(handler_->Login());
  // Waits for the first poll, so the handler is destroyed with a login in progress and not with
  // one still in the queue.
  while (server_.service.CallCount("GetDeviceTokens") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  unsubscribe_();
  // TearDown calls this again after the handler is gone, so it is replaced by a function that does
  // nothing.
  unsubscribe_ = [] {};
  Recorder late;
  // Stays subscribed while the handler is destroyed, so a state published on the way out would be
  // recorded. The returned function is not called, as it would use the destroyed handler.
  auto unsubscribe_late = handler_->AddSubscriber(&late.subscriber);
  // Returns only once the polling login has ended.
  handler_.reset();
  EXPECT_TRUE(late.states().empty());
  EXPECT_TRUE(recorder_.states().empty());
}

TEST(LoginUpdateParamsTest, CarriesOnlyTheFieldsThatAreSet) {
  // A default state is the unknown status, 0, with neither of the optional keys.
  EXPECT_EQ(LoginUpdateParams(LoginState{}), nlohmann::json({{"status", 0}}));
  EXPECT_EQ(LoginUpdateParams(kLoggedIn),
            nlohmann::json({{"status", 1},
                            {"info",
                             {{"email", "ada@example.com"},
                              {"username", "Ada Lovelace"}}}}));
  EXPECT_EQ(LoginUpdateParams(Error("x")),
            nlohmann::json({{"status", 3}, {"errorMessage", "x"}}));
}

}  // namespace
}  // namespace torvy::cli::lsp
