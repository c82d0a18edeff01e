/*
 * Checks how idle timeout texts become seconds and how a running Server stops: after a time
 * without activity, later when lint sessions or keep-alive calls hold it back, or on Shutdown. The
 * fixture starts a server with a fake lint service and leaves the blocking Wait to a watcher
 * thread, so a test can ask with a time limit whether the server has stopped. Tests steer the idle
 * stop through sessions_ and keep_alive_. The watcher holds a raw pointer, so it must be joined
 * before the server is destroyed.
 */
#include "torvy/cli/daemon/server.h"

#include <gmock/gmock.h>
#include <grpcpp/impl/service_type.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/daemon/run.h"

namespace torvy::cli::daemon {
namespace {

using ::testing::HasSubstr;

// Results are whole seconds: 1h30m is 3600 + 1800 = 5400, and 1.9s drops its fraction to give 1.
// An unreadable text falls back to 3 * 3600 = 10800, a negative one to 0, which turns the idle
// stop off; both log an error.
TEST(IdleTimeoutTest, ConfiguredTexts) {
  struct Case {
    std::optional<std::string> text;
    int64_t seconds;
    std::string error;
  } cases[] = {
      {std::nullopt, 10800, ""},
      {"90m", 5400, ""},
      {"1h30m", 5400, ""},
      {"0", 0, ""},
      {"abc", 10800,
       "Invalid idle timeout value of abc, using default 3 hours"},
      {"-5m", 0, "Negative idle timeout value of -5m, using '0'"},
      {"inf", std::numeric_limits<int64_t>::max(), ""},
      {"1.9s", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(unset)"));
    base::LogCapture log;
    EXPECT_EQ(IdleTimeoutSeconds(c.text), c.seconds);
    if (c.error.empty()) {
      // An accepted or unset text must log nothing at all.
      EXPECT_EQ(log.text(), "");
    } else {
      EXPECT_THAT(log.text(), HasSubstr("error"));
      EXPECT_THAT(log.text(), HasSubstr(c.error));
    }
  }
}

// The default logger's records, for threads that log while the test reads.
class SharedLogCapture {
 public:
  // Both members are initialized before this body runs: previous_ has saved the old logger for the
  // destructor to put back, and sink_ exists. Trace level keeps the logger from dropping records
  // by level.
  SharedLogCapture() : previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
  }
  ~SharedLogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() const { return sink_->text(); }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string text() {
      std::lock_guard<std::mutex> lock(mutex_);
      return text_;
    }

   protected:
    // base_sink calls this with mutex_ held, the same mutex text() takes, so a reader sees whole
    // records. Only the payload is kept, without level or time.
    void sink_it_(const spdlog::details::log_msg& message) override {
      text_.append(message.payload.begin(), message.payload.end());
      text_ += '\n';
    }
    void flush_() override {}

   private:
    std::string text_;
  };

  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

// Polls every 20 ms and returns false once 30 s have passed without the text.
bool WaitForText(const SharedLogCapture& log, const std::string& text) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (log.text().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A lint service with sessions the test opens and closes.
class FakeLint final : public LintSlot {
 public:
  explicit FakeLint(std::atomic<size_t>& sessions) : sessions_(sessions) {}
  grpc::Service& service() override { return service_; }
  // Ignores the duration: sessions count as active until the test lowers the number. The server
  // may ask from another thread while the test writes, hence the atomic.
  size_t ActiveSessions(std::chrono::steady_clock::duration) override {
    return sessions_;
  }

 private:
  grpc::Service service_;
  std::atomic<size_t>& sessions_;
};

class ServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> Start(int64_t idle_timeout_seconds) {
    auto server =
        std::make_unique<Server>(app_, identity_, idle_timeout_seconds,
                                 [this](const LintSlotArgs& args) {
                                   // The tools service, then the file service.
                                   EXPECT_EQ(args.watchers.size(), 2u);
                                   // Kept so that a test can report activity as the lint service
                                   // would.
                                   keep_alive_ = args.keep_alive;
                                   return std::make_unique<FakeLint>(sessions_);
                                 });
    server->Serve(dir_.path() / "socket", "token");
    // Assigning to a joinable std::thread terminates the process, so an earlier watcher is joined
    // before waiter_ is replaced. This blocks until the earlier server has stopped.
    Join();
    std::promise<void> stopped;
    // Taken before the promise moves into the watcher thread.
    stopped_ = stopped.get_future().share();
    waiter_ =
        std::thread([raw = server.get(), done = std::move(stopped)]() mutable {
          raw->Wait();
          done.set_value();
        });
    return server;
  }

  // Whether the server stopped within `limit`; watches the last Start().
  bool Stops(std::chrono::seconds limit) {
    return stopped_.wait_for(limit) == std::future_status::ready;
  }

  // Joins the watcher; the server has stopped.
  void Join() {
    // The check lets a test join early and the fixture's destructor call this again.
    if (waiter_.joinable()) waiter_.join();
  }

  ~ServerTest() override { Join(); }

  context::AppContext app_{nullptr, context::RunMode::kDaemon,
                           context::RepoKind::kNone};
  process::DaemonIdentity identity_{.version = "v", .has_monitor = false};
  // Straight under /tmp: the server binds the socket path as given (the
  // daemon's link for long paths is a layer above), and a test's own
  // temporary directory under a longer TMPDIR (/tmp/user/1000) would pass the
  // 107 bytes a Unix socket path may have.
  base::AutoDeleteDir dir_ =
      base::AutoDeleteDir::Create("server-test-", "/tmp");
  std::atomic<size_t> sessions_ = 0;
  std::function<void()> keep_alive_;
  std::shared_future<void> stopped_;
  std::thread waiter_;
};

TEST_F(ServerTest, OpenLintSessionsPostponeTheIdleShutdown) {
  // Made before the server and so destroyed after it: the old logger comes back once the idle
  // checker has been joined.
  SharedLogCapture log;
  sessions_ = 2;
  std::unique_ptr<Server> server = Start(1);
  ASSERT_TRUE(WaitForText(log,
                          "Reached idle timeout, but 2 lint "
                          "sessions still active"));
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("due to inactivity")));
  // With no session left, the next idle check may stop the server.
  sessions_ = 0;
  EXPECT_TRUE(Stops(std::chrono::seconds(10)));
  Join();
  EXPECT_THAT(log.text(), HasSubstr("Shutting down daemon due to inactivity"));
}

TEST_F(ServerTest, KeepAliveDefersTheIdleShutdown) {
  std::unique_ptr<Server> server = Start(2);
  // Activity every 200 ms keeps the daemon for well over its timeout.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  // The calls go on for 4 s, twice the timeout of 2 s; without them the server would stop about
  // halfway through.
  while (std::chrono::steady_clock::now() < until) {
    keep_alive_();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_FALSE(Stops(std::chrono::seconds(0)));
  EXPECT_TRUE(Stops(std::chrono::seconds(10)));
  Join();
}

TEST_F(ServerTest, NoOrEndlessTimeoutWaitsForShutdown) {
  // 0 means no idle stop, and the largest int64_t must not overflow into a deadline that has
  // already passed.
  for (int64_t timeout : {int64_t{0}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(timeout);
    std::unique_ptr<Server> server = Start(timeout);
    EXPECT_FALSE(Stops(std::chrono::seconds(2)));
    const auto start = std::chrono::steady_clock::now();
    server->Shutdown();
    EXPECT_TRUE(Stops(std::chrono::seconds(10)));
    Join();
    // The destructor joins the idle checker, so the limit below also covers waking a checker whose
    // timeout is endless.
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace torvy::cli::daemon
