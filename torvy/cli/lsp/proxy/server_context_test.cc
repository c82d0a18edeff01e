#include "torvy/cli/lsp/proxy/server_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lsp/json_rpc.h"
#include "torvy/cli/lsp/lsp_test_util.h"
#include "torvy/cli/lsp/proxy/proxy_test_util.h"

namespace torvy::cli::lsp {
namespace {

using json = nlohmann::json;
using testing::ContextFixture;
using testing::Frames;
using ::testing::HasSubstr;

TEST(ShutdownWithErrorTest, ReportsTheFailedMessageUnchangedOrNull) {
  const json failed = {{"jsonrpc", "2.0"},
                       {"id", 4},
                       {"method", "x/y"},
                       {"params", {{"a", {1, 2}}}}};
  struct Case {
    std::optional<json> failed;
    json data;
  } cases[] = {{failed, {{"failedMessage", failed}}}, {std::nullopt, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.dump());
    ContextFixture fixture;
    ShutdownWithError(*fixture.context, kParseError, "bad input", c.failed);
    const std::vector<json> frames = Frames(fixture.output.str());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(
        frames[0],
        (json{
            {"jsonrpc", "2.0"},
            {"method", "$torvy/log.Error"},
            {"params",
             {{"code", -32700}, {"message", "bad input"}, {"data", c.data}}}}));
    EXPECT_TRUE(fixture.context->shutdown_requested());
  }
}

TEST(ShutdownWithErrorTest, ReachesTheEditorWhileTheOutgoingChannelIsFull) {
  ContextFixture fixture;
  for (size_t i = 0; i < kMessageChannelCapacity; ++i) {
    fixture.context->outbound_messages.TrySend(std::make_shared<Message>(i));
  }
  ShutdownWithError(*fixture.context, kInternalError, "gone");
  ASSERT_EQ(Frames(fixture.output.str()).size(), 1u);
}

TEST(ServerContextTest, ShutdownClosesTheMessageChannelsButNotChangedUris) {
  ContextFixture fixture;
  ServerContext& context = *fixture.context;
  context.outbound_messages.TrySend(std::make_shared<Message>("queued"));
  context.RequestShutdown();
  context.RequestShutdown();  // repeating changes nothing
  EXPECT_TRUE(context.shutdown_requested());
  EXPECT_TRUE(context.inbound_messages.closed());
  EXPECT_TRUE(context.outbound_diagnostic_messages.closed());
  EXPECT_TRUE(context.initialized_event.closed());
  EXPECT_FALSE(context.changed_uris.closed());
  EXPECT_FALSE(context.config_updated_event.closed());
  auto queued = context.outbound_messages.Receive(std::chrono::seconds(1));
  ASSERT_TRUE(queued);
  EXPECT_EQ(**queued, "queued");
  EXPECT_FALSE(context.outbound_messages.Receive(std::chrono::hours(1)));
  context.changed_uris.TrySend("file:///late");
  EXPECT_EQ(context.changed_uris.Receive(std::chrono::seconds(0)),
            "file:///late");
}

TEST(ServerContextTest, WaitForInitializedReturnsAtOnceOnceReady) {
  ContextFixture fixture;
  fixture.context->SetHandlersReady();
  const auto start = std::chrono::steady_clock::now();
  fixture.context->WaitForInitialized();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHandlersReadyLimit);
}

TEST(ServerContextTest, WaitForInitializedWakesWhenTheEditorIsReady) {
  ContextFixture fixture;
  std::thread waiter([&] { fixture.context->WaitForInitialized(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  fixture.context->SetHandlersReady();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHandlersReadyLimit);
}

// An editor that goes away before it is ready: the waiters end with the
// shutdown, not at the limit, which would have marked the editor ready.
TEST(ServerContextTest, WaitForInitializedEndsWithTheShutdown) {
  for (const bool shut_first : {true, false}) {
    SCOPED_TRACE(shut_first);
    ContextFixture fixture;
    if (shut_first) fixture.context->RequestShutdown();
    std::thread waiter([&] { fixture.context->WaitForInitialized(); });
    if (!shut_first) fixture.context->RequestShutdown();
    waiter.join();
    EXPECT_FALSE(fixture.context->handlers_ready());
  }
}

TEST(ServerContextTest, ConcurrentWritersNeverInterleaveFrames) {
  ContextFixture fixture;
  const json big = {
      {"jsonrpc", "2.0"}, {"method", "x"}, {"params", std::string(20000, 'x')}};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) fixture.context->Write(big);
    });
  }
  writers.emplace_back(
      [&] { ShutdownWithError(*fixture.context, kInternalError, "stop"); });
  for (std::thread& writer : writers) writer.join();
  const std::vector<json> frames = Frames(fixture.output.str());
  EXPECT_EQ(frames.size(), 201u);
}

TEST(WrapWorkerFunctionTest, TurnsAnEscapingExceptionIntoOneErrorReport) {
  struct Case {
    const char* name;
    std::function<void()> body;
    bool failed_message;
    int32_t code;
    std::string message;
    std::string log;
    bool with_data;
  } cases[] = {
      {"user", [] { throw base::UserException("fix your config"); }, false,
       kUserError, "fix your config",
       "User exception in the request_worker thread: fix your config", false},
      {"internal", [] { throw std::logic_error("broken"); }, true,
       kInternalError, "broken",
       "Internal exception in the request_worker thread: broken", true},
      {"other", [] { throw 42; }, true, kInternalError,
       "Unexpected exception type", "Message processing failed: Unexpected",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    ContextFixture fixture;
    const json failed = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "m"}};
    if (c.failed_message) fixture.context->SetFailedMessage(failed);
    WrapWorkerFunction("request_worker", fixture.context, c.body);
    const std::vector<json> frames = Frames(fixture.output.str());
    ASSERT_EQ(frames.size(), 1u);
    const json& params = frames[0]["params"];
    EXPECT_EQ(params["code"], c.code);
    EXPECT_EQ(params["message"], c.message);
    // A thrown non-exception carries no failed message, even when one was
    // recorded.
    const json data =
        c.with_data ? json{{"failedMessage", failed}} : json(nullptr);
    EXPECT_EQ(params["data"], data);
    EXPECT_TRUE(fixture.context->shutdown_requested());
    EXPECT_TRUE(fixture.context->worker_exception());
    EXPECT_THAT(log.text(), HasSubstr(c.log));
  }
}

TEST(WrapWorkerFunctionTest, ABodyThatReturnsChangesNothing) {
  ContextFixture fixture;
  WrapWorkerFunction("sender", fixture.context, [] {});
  EXPECT_FALSE(fixture.context->shutdown_requested());
  EXPECT_FALSE(fixture.context->worker_exception());
  EXPECT_EQ(fixture.output.str(), "");
}

}  // namespace
}  // namespace torvy::cli::lsp
