/*
 * Runs each worker body against in-memory streams or loopback gRPC servers and checks what it
 * leaves in the context's channels, flags and output stream. Queue workers are fed through the
 * context's channels and end by themselves, by throwing, or by RequestShutdown() followed by
 * join(). The lint loop is stepped pass by pass on a clock the test moves by hand, so its
 * one-second spacing is checked without real seconds going by. The daemon threads talk to a
 * FakeDaemon, whose atomic counters are polled with WorkersWaitFor because the calls arrive on
 * server threads.
 */
#include "torvy/cli/lsp/proxy/workers.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "torvy/cli/daemon/proto/v1/service.grpc.pb.h"
#include "torvy/cli/lsp/json_rpc.h"
#include "torvy/cli/lsp/language_server_state.h"
#include "torvy/cli/lsp/lsp_test_util.h"
#include "torvy/cli/lsp/proxy/proxy_test_util.h"
#include "torvy/cli/process/proto/v1/service.grpc.pb.h"

namespace torvy::cli::lsp {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using testing::ContextFixture;
using testing::Frame;
using testing::Frames;
using ::testing::HasSubstr;

json WorkersNotification(const std::string& method) {
  return {{"jsonrpc", "2.0"}, {"method", method}, {"params", json::object()}};
}

json WorkersRequest(const json& id, const std::string& method) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
}

// The zero timeout makes Receive() come back empty once nothing is queued, so this ends instead of
// blocking. It also removes what it returns: a second call sees only messages sent since the
// first.
std::vector<json> WorkersDrain(Channel<MessagePtr>& channel) {
  std::vector<json> messages;
  while (auto message = channel.Receive(milliseconds(0))) {
    messages.push_back(**message);
  }
  return messages;
}

// Waits until `done` holds, at most a minute.
template <typename Predicate>
bool WorkersWaitFor(Predicate done) {
  // The limit turns a worker that never gets there into a failed assertion instead of a test run
  // that hangs. Steady time keeps it unaffected by changes to the system clock.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

TEST(ReceiverTest, RoutesEachKindOfMessageAndStopsAtExit) {
  testing::LogCapture log;
  const json open = WorkersNotification("textDocument/didOpen");
  const json hover = WorkersRequest(2, "textDocument/hover");
  const json shutdown = WorkersRequest(3, "shutdown");
  // The response (an id and a result but no method) and the bare array are valid JSON but neither
  // a request nor a notification, so they are logged and dropped without stopping the receiver.
  // "initialized" comes twice to show that the second one finds its event already full.
  ContextFixture fixture(
      Frame(open) +
      Frame({{"jsonrpc", "2.0"}, {"id", 5}, {"result", nullptr}}) +
      Frame(json::array({1, 2})) + Frame(WorkersNotification("initialized")) +
      Frame(WorkersNotification("initialized")) + Frame(hover) +
      Frame(shutdown) + Frame(WorkersNotification("exit")) +
      Frame(WorkersNotification("textDocument/didClose")));
  ServerContext& context = *fixture.context;
  ForwardReceivedMessagesFromLsp(context);

  EXPECT_TRUE(context.shutdown_requested());
  // "initialized" and "exit" are consumed by the receiver itself. Of the messages sent before
  // "exit", only the other notification and the two requests reach the queue, in input order.
  EXPECT_EQ(WorkersDrain(context.inbound_messages),
            (std::vector<json>{open, hover, shutdown}));
  EXPECT_EQ(context.initialized_event.size(), 1u);
  EXPECT_EQ(fixture.output.str(), "");
  EXPECT_THAT(log.text(),
              HasSubstr("Received a message of unsupported type: "
                        "{\"id\":5,\"jsonrpc\":\"2.0\",\"result\":null}"));
  EXPECT_THAT(log.text(),
              HasSubstr("Received a message of unsupported type: [1,2]"));
  EXPECT_THAT(log.text(),
              HasSubstr("Channel [label=initialized_event] is full."));
  // Nothing after "exit" was read.
  EXPECT_THAT(fixture.input.str().substr(fixture.input.tellg()),
              HasSubstr("didClose"));
}

TEST(ReceiverTest, UnreadableInputIsReportedWithTheMessageThatFailed) {
  // In the first two cases the Content-Length matches the body, 5 bytes for "{bad}" and 3 for
  // "{x}", so only the JSON parse fails and the stream stays in step. In the third the length
  // itself cannot be read, so there is no way to find where the next frame starts. The reported
  // data holds the failing text, not the message before it.
  const json first = WorkersNotification("textDocument/didSave");
  struct Case {
    const char* name;
    std::string input;
    json data;
  } cases[] = {
      // Whole frames: the receiver goes on, here to the end of the input.
      {"not json after a message",
       Frame(first) + "Content-Length: 5\r\n\r\n{bad}",
       {{"failedMessage", "{bad}"}}},
      {"not json first",
       "Content-Length: 3\r\n\r\n{x}",
       {{"failedMessage", "{x}"}}},
      // A broken frame ends it.
      {"broken header",
       "Content-Length: many\r\n\r\n{}",
       {{"failedMessage", "Content-Length: many\r\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps the shutdown flag and the output of one from satisfying
    // the checks of the next.
    ContextFixture fixture(c.input);
    ForwardReceivedMessagesFromLsp(*fixture.context);
    EXPECT_TRUE(fixture.context->shutdown_requested());
    const std::vector<json> frames = Frames(fixture.output.str());
    // Exactly one frame: the end of input that follows the unreadable body adds no second report.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["method"], "$torvy/log.Error");
    EXPECT_EQ(frames[0]["params"]["code"], kParseError);
    EXPECT_EQ(frames[0]["params"]["data"], c.data);
  }
}

TEST(ReceiverTest, EndOfInputIsAnOrderlyShutdown) {
  ContextFixture fixture(Frame(WorkersNotification("textDocument/didOpen")));
  ForwardReceivedMessagesFromLsp(*fixture.context);
  EXPECT_TRUE(fixture.context->shutdown_requested());
  EXPECT_EQ(fixture.output.str(), "");
  EXPECT_FALSE(fixture.context->worker_exception());
}

// A state over the current directory, for workers that never open files.
std::shared_ptr<LanguageServerState> WorkersState() {
  return std::make_shared<LanguageServerState>(
      base::AbsolutePath(std::filesystem::current_path()), nullptr);
}

TEST(RequestWorkerTest, AnswersShutdownWithNullAndOtherRequestsAsUnknown) {
  ContextFixture fixture;
  ServerContext& context = *fixture.context;
  std::thread worker([&] { HandleRequests(fixture.context, WorkersState()); });
  // The notification between the two requests has no id and gets no answer, so three messages give
  // two replies. The hover request after "shutdown" shows that answering "shutdown" does not end
  // the worker. Its id is sent as the string "7" and expected back as the number 7.
  for (const json& message :
       {WorkersRequest(1, "shutdown"), WorkersNotification("$/setTrace"),
        WorkersRequest("7", "textDocument/hover")}) {
    context.inbound_messages.TrySend(std::make_shared<Message>(message));
  }
  // Both replies have to be queued before the shutdown is requested below, or the worker could
  // stop with a request still unanswered.
  ASSERT_TRUE(
      WorkersWaitFor([&] { return context.outbound_messages.size() >= 2; }));
  EXPECT_FALSE(context.handlers_ready());
  context.inbound_messages.TrySend(
      std::make_shared<Message>(WorkersNotification("$torvy/handlersReady")));
  ASSERT_TRUE(WorkersWaitFor([&] { return context.handlers_ready(); }));
  context.RequestShutdown();
  worker.join();
  EXPECT_EQ(WorkersDrain(context.outbound_messages),
            (std::vector<json>{
                {{"jsonrpc", "2.0"}, {"id", 1}, {"result", nullptr}},
                {{"jsonrpc", "2.0"},
                 {"id", 7},
                 {"error",
                  {{"code", -32601},
                   {"message",
                    "LSP method [textDocument/hover] not supported by server"},
                   {"data", nullptr}}}}}));
}

// The id is an object, which makes handling the message throw. WrapWorkerFunction runs the worker
// on this thread and catches the exception, so the call returns without RequestShutdown(). The
// whole message is expected in the report, and the exception is kept in the context.
TEST(RequestWorkerTest, AFailingMessageIsReportedWithTheMessage) {
  ContextFixture fixture;
  const json bad = {{"jsonrpc", "2.0"}, {"id", {{"x", 1}}}, {"method", "m"}};
  fixture.context->inbound_messages.TrySend(std::make_shared<Message>(bad));
  WrapWorkerFunction("request_worker", fixture.context,
                     [&] { HandleRequests(fixture.context, WorkersState()); });
  const std::vector<json> frames = Frames(fixture.output.str());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["params"]["code"], kInternalError);
  EXPECT_EQ(frames[0]["params"]["data"], (json{{"failedMessage", bad}}));
  EXPECT_TRUE(fixture.context->worker_exception());
}

TEST(WriterTest, WritesEveryQueuedMessageAsOneFrame) {
  ContextFixture fixture;
  ServerContext& context = *fixture.context;
  const json first = WorkersNotification("$torvy/a");
  const json second = WorkersRequest(9, "window/showMessageRequest");
  // Both messages are queued before the writer starts, so the order of the frames depends on the
  // queue alone.
  context.outbound_diagnostic_messages.TrySend(
      std::make_shared<Message>(first));
  context.outbound_diagnostic_messages.TrySend(
      std::make_shared<Message>(second));
  std::thread writer([&] {
    WriteMessagesToLsp(context, context.outbound_diagnostic_messages);
  });
  // An empty queue only means that the writer has taken the last message, not that it has written
  // it. The join() below is what makes it right to read the output.
  ASSERT_TRUE(WorkersWaitFor(
      [&] { return context.outbound_diagnostic_messages.size() == 0; }));
  context.RequestShutdown();
  writer.join();
  EXPECT_EQ(Frames(fixture.output.str()), (std::vector<json>{first, second}));
}

// Holds the clock and the record of opened buffers that the loop's hooks use. Each entry in
// starts_ is the config_changed value of one opened buffer, so its size is the number of buffers.
// The hooks capture this fixture and the loop refers to its context, so a loop must not outlive
// the test.
class LintSubmissionLoopTest : public ::testing::Test {
 protected:
  LintSubmissionLoop MakeLoop() {
    return LintSubmissionLoop(
        *fixture_.context, base::AbsolutePath("/work/repo"),
        {.start_new_buffer = [this](bool config) { starts_.push_back(config); },
         .now = [this] { return now_; }});
  }
  void Advance(milliseconds step) { now_ += step; }
  void Edit(const std::string& uri) {
    fixture_.context->changed_uris.TrySend(uri);
  }

  ContextFixture fixture_;
  std::vector<bool> starts_;
  std::chrono::steady_clock::time_point now_{};
};

// Construction opens the first buffer at 0 ms. The pass at 300 ms takes one edit and the pass at
// 500 ms two more, all within the second, so they stay pending; a.py counts twice because
// duplicates are kept. At 1100 ms the spacing has passed, so c.py opens the second buffer and the
// pending list is emptied.
TEST_F(LintSubmissionLoopTest, OpensAtMostOneBufferASecondForEdits) {
  LintSubmissionLoop loop = MakeLoop();
  EXPECT_EQ(starts_, std::vector<bool>{false});
  Advance(milliseconds(300));
  Edit("file:///work/repo/a.py");
  loop.Pass();
  Advance(milliseconds(200));
  Edit("file:///work/repo/b.py");
  Edit("file:///work/repo/a.py");
  loop.Pass();
  EXPECT_EQ(starts_.size(), 1u);
  EXPECT_EQ(loop.pending_uris().size(), 3u);
  Advance(milliseconds(600));
  Edit("file:///work/repo/c.py");
  loop.Pass();
  EXPECT_EQ(starts_, (std::vector<bool>{false, false}));
  EXPECT_TRUE(loop.pending_uris().empty());
}

TEST_F(LintSubmissionLoopTest, UrisOutsideTheWorkspaceOpenNoBuffer) {
  LintSubmissionLoop loop = MakeLoop();
  // Five seconds is well past the spacing, so only the workspace check can hold the buffer back.
  Advance(std::chrono::seconds(5));
  Edit("file:///elsewhere/a.py");
  // This begins with the workspace's path but resolves to /work/other/b.py, so comparing the
  // unresolved text would wrongly accept it.
  Edit("file:///work/repo/../other/b.py");
  loop.Pass();
  EXPECT_EQ(starts_.size(), 1u);
  EXPECT_EQ(loop.pending_uris().size(), 2u);
}

TEST_F(LintSubmissionLoopTest,
       ARequestToLintAgainOrANewConfigurationOpensOneAtOnce) {
  // The clock is not moved in this test, so the one-second spacing alone would hold back both
  // later buffers.
  LintSubmissionLoop loop = MakeLoop();
  // The flag opens a buffer even though the only edit lies outside the workspace. The pass clears
  // it, so one request opens one buffer.
  fixture_.context->resubmission_requested = true;
  Edit("file:///elsewhere/a.py");
  loop.Pass();
  EXPECT_EQ(starts_, (std::vector<bool>{false, false}));
  EXPECT_FALSE(fixture_.context->resubmission_requested);
  Edit("file:///work/repo/a.py");
  fixture_.context->config_updated_event.TrySend(true);
  loop.Pass();
  EXPECT_EQ(starts_, (std::vector<bool>{false, false, true}));
  // The configuration pass leaves the edits for the next one.
  EXPECT_EQ(fixture_.context->changed_uris.size(), 1u);
}

// A daemon of its own on a loopback port that counts pings and answers its
// status call, or holds it unanswered as a stopped daemon does.
class WorkersPingService final
    : public daemon::proto::v1::DaemonService::Service {
 public:
  grpc::Status Ping(grpc::ServerContext*, const daemon::proto::v1::PingRequest*,
                    daemon::proto::v1::PingResponse*) override {
    ++pings;
    return grpc::Status::OK;
  }
  // Atomic because the handler runs on gRPC's threads while the test thread reads it.
  std::atomic<int> pings{0};
};

class WorkersStatusService final
    : public process::proto::v1::ProcessService::Service {
 public:
  grpc::Status GetStatus(grpc::ServerContext* context,
                         const process::proto::v1::GetStatusRequest*,
                         process::proto::v1::GetStatusResponse*) override {
    // Counted before the hold, so a test can see that a call has arrived even while it stays
    // unanswered.
    ++calls;
    // A held call also ends when the client gives up at its deadline, so it does not keep a server
    // thread busy for good.
    while (hang && !context->IsCancelled()) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    return grpc::Status::OK;
  }
  std::atomic<bool> hang{false};
  std::atomic<int> calls{0};
};

struct FakeDaemon {
  FakeDaemon() {
    int port = 0;
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, so several daemons can run side by side. The number
    // is stored by BuildAndStart(), so the channel can only be created after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port);
    builder.RegisterService(&pings);
    builder.RegisterService(&status);
    server = builder.BuildAndStart();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                  grpc::InsecureChannelCredentials());
  }
  ~FakeDaemon() { Stop(); }
  // Held status calls are released first, so that no handler is still waiting when the server
  // shuts down. The deadline of now cancels calls in progress instead of letting them finish. A
  // second call does nothing to the server, which lets a test stop the daemon before the
  // destructor does.
  void Stop() {
    status.hang = false;
    if (server) server->Shutdown(std::chrono::system_clock::now());
    server.reset();
  }

  // The services are registered by address and must outlive the server, so they are declared
  // before it.
  WorkersPingService pings;
  WorkersStatusService status;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
};

class DaemonThreadsTest : public ::testing::Test {
 protected:
  // BuildAndStart() gives null when the server cannot start; failing here keeps the test body from
  // running without one.
  void SetUp() override { ASSERT_TRUE(daemon_.server); }

  FakeDaemon daemon_;
  std::istringstream input_;
  std::ostringstream output_;
  // Built from the daemon's channel and both streams, so it has to be declared after them.
  std::shared_ptr<ServerContext> context_ = std::make_shared<ServerContext>(
      daemon_.channel, nullptr, ServerOptions(), input_, output_);
};

TEST_F(DaemonThreadsTest, KeepAlivePingsEveryIntervalUntilStopped) {
  KeepAliveControl control;
  control.interval = milliseconds(20);
  std::thread keep_alive([&] { KeepDaemonAlive(*context_, control); });
  ASSERT_TRUE(WorkersWaitFor([&] { return daemon_.pings.pings >= 3; }));
  control.Stop();
  keep_alive.join();
  // Stop() ends only the keep-alive; the rest of the proxy is not asked to shut down.
  EXPECT_FALSE(context_->shutdown_requested());
}

TEST_F(DaemonThreadsTest, AFailedPingLeavesTheDaemonToTheMonitor) {
  KeepAliveControl control;
  control.interval = milliseconds(20);
  // Stopped before the first ping, so each ping in the 200 ms fails. An exception escaping the
  // keep-alive would be caught by WrapWorkerFunction and show up in the checks below.
  daemon_.Stop();
  WrapWorkerFunction("daemon_keep_alive_thread", context_, [&] {
    // KeepDaemonAlive() blocks this thread, so the stop has to come from another one.
    std::thread stopper([&] {
      std::this_thread::sleep_for(milliseconds(200));
      control.Stop();
    });
    KeepDaemonAlive(*context_, control);
    stopper.join();
  });
  EXPECT_FALSE(context_->shutdown_requested());
  EXPECT_FALSE(context_->worker_exception());
  EXPECT_EQ(output_.str(), "");
}

TEST_F(DaemonThreadsTest, KeepAliveEndsSoonAfterShutdown) {
  KeepAliveControl control;  // the real 30 s interval
  std::thread keep_alive([&] { KeepDaemonAlive(*context_, control); });
  context_->RequestShutdown();
  keep_alive.join();
  // No ping at all: the interval is waited out before the first ping, and the shutdown cuts that
  // wait short.
  EXPECT_EQ(daemon_.pings.pings, 0);
}

TEST_F(DaemonThreadsTest, TheMonitorSeesTheDaemonGo) {
  std::thread monitor([&] { MonitorDaemonStatus(*context_); });
  ASSERT_TRUE(WorkersWaitFor([&] { return daemon_.status.calls >= 1; }));
  daemon_.Stop();
  // Returns without RequestShutdown(), because the monitor ends by itself once the daemon is gone.
  // The generation of 0 below shows that it was not replaced.
  monitor.join();
  const std::vector<json> frames = Frames(output_.str());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["params"]["message"], "torvy daemon is not running");
  EXPECT_EQ(frames[0]["params"]["code"], kInternalError);
  EXPECT_EQ(context_->daemon_generation(), 0u);
}

TEST_F(DaemonThreadsTest, AHungDaemonIsReplacedAndTheProxyGoesOn) {
  FakeDaemon replacement;
  std::atomic<int> restarts{0};
  // Runs on the monitor's thread, hence the atomic counter. The channel it returns becomes the
  // context's daemon channel and raises the generation from 0 to 1.
  context_->set_daemon_restarter([&] {
    ++restarts;
    // As the real restart does: the old daemon is ended first.
    daemon_.Stop();
    return replacement.channel;
  });
  std::thread monitor([&] { MonitorDaemonStatus(*context_); });
  ASSERT_TRUE(WorkersWaitFor([&] { return daemon_.status.calls >= 1; }));
  // Set only after a first call has arrived, so the daemon hangs while it is already being
  // monitored.
  daemon_.status.hang = true;
  ASSERT_TRUE(WorkersWaitFor([&] { return restarts == 1; }));
  // The new daemon is asked in its turn.
  ASSERT_TRUE(WorkersWaitFor([&] { return replacement.status.calls >= 2; }));
  EXPECT_EQ(context_->daemon_channel(), replacement.channel);
  EXPECT_EQ(context_->daemon_generation(), 1u);
  EXPECT_FALSE(context_->shutdown_requested());
  context_->RequestShutdown();
  monitor.join();
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(output_.str(), "");
}

TEST_F(DaemonThreadsTest, AHungDaemonThatCannotBeReplacedEndsTheProxy) {
  // A null channel means that no replacement could be started. The context then keeps the old
  // channel, and the error is the same as for a daemon that is gone.
  context_->set_daemon_restarter([] { return nullptr; });
  daemon_.status.hang = true;
  std::thread monitor([&] { MonitorDaemonStatus(*context_); });
  monitor.join();
  const std::vector<json> frames = Frames(output_.str());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["params"]["message"], "torvy daemon is not running");
  EXPECT_EQ(context_->daemon_channel(), daemon_.channel);
}

}  // namespace
}  // namespace torvy::cli::lsp
