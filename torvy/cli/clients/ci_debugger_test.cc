#include "torvy/cli/clients/ci_debugger.h"

#include <absl/strings/escaping.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "torvy/base/process/self.h"
#include "torvy/base/pty/pty.h"
#include "torvy/base/socketio/client.h"
#include "torvy/base/socketio/test_relay.h"
#include "torvy/cli/clients/edge_testing.h"
#include "torvy/services/proto/relay/v1/relay.pb.h"

namespace torvy::cli::clients {
namespace {

namespace relay = ::torvy::services::ci_debugger::relay::proto::v1;
using base::socketio::testing::TestRelay;
using nlohmann::json;

// Keeps every log line, for the handlers that only log.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  bool Contains(const std::string& text) {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const auto& line) {
      return line.find(text) != std::string::npos;
    });
  }
  size_t Count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const auto& line) { return line == text; });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

template <typename F>
bool Eventually(F&& condition) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class CiDebuggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<LineSink>();
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    logger->set_level(spdlog::level::debug);
    previous_logger_ = spdlog::default_logger();
    spdlog::set_default_logger(logger);
    home_ = ::testing::TempDir() + "/home";
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("TORVY_TOKEN", "tok", 1);
    ::setenv("TORVY_LOCAL_RELAY_URL", relay_.base().c_str(), 1);
    auth_.address = "localhost:8443";
  }
  void TearDown() override {
    ::unsetenv("TORVY_TOKEN");
    ::unsetenv("TORVY_LOCAL_RELAY_URL");
    spdlog::set_default_logger(previous_logger_);
  }

  // Emits a message to the session's source.
  void ToSource(relay::Command command,
                const google::protobuf::MessageLite& message) {
    relay_.Emit("source", "S1", relay::Command_Name(command),
                {{"hex", absl::BytesToHexString(message.SerializeAsString())}});
  }
  void Type(const std::string& text) {
    relay::Input input;
    input.set_value(text);
    ToSource(relay::COMMAND_INPUT, input);
  }

  // Everything the source sent as terminal output.
  std::string Output() {
    std::string text;
    for (const auto& entry : relay_.Log()) {
      if (entry["type"] != "event" || entry["role"] != "source" ||
          entry["event"] != "COMMAND_OUTPUT") {
        continue;
      }
      relay::Output output;
      EXPECT_TRUE(output.ParseFromString(
          absl::HexStringToBytes(entry["hex"].get<std::string>())));
      text += output.value();
    }
    return text;
  }
  bool OutputContains(const std::string& needle) {
    return Eventually(
        [&] { return Output().find(needle) != std::string::npos; });
  }
  bool Connected(const std::string& role) {
    return !relay_
                .WaitFor([&](const json& entry) {
                  return entry["type"] == "connect" && entry["role"] == role &&
                         entry["accepted"] == true;
                })
                .empty();
  }

  std::shared_ptr<LineSink> sink_;
  std::shared_ptr<spdlog::logger> previous_logger_;
  std::string home_;
  TestRelay relay_{"tok"};
  FakeAuth auth_;
};

TEST_F(CiDebuggerTest, ShellTakesInputAndSizeAndSendsItsOutput) {
  base::socketio::Client socket;
  CiDebugger debugger(socket, auth_, 0);
  std::atomic<int> inputs = 0;
  debugger.AddInputCallback([&] { ++inputs; });
  ASSERT_TRUE(debugger.StartSocketIO("S1", "acme", false));
  ASSERT_TRUE(Connected("source"));
  // Before the shell exists, terminal events are dropped.
  Type("echo early\n");
  ASSERT_TRUE(Eventually(
      [&] { return sink_->Contains("Received Input when PTY is not set"); }));
  EXPECT_EQ(inputs, 0);

  debugger.StartPTY("S1", "acme");
  Type("echo $((6 * 7))MARK\n");
  EXPECT_TRUE(OutputContains("42MARK"));
  EXPECT_EQ(Output().find("early"), std::string::npos);

  relay::ResizeTerminal resize;
  resize.set_columns(70000);  // keeps its low 16 bits: 4464
  resize.set_rows(30);
  ToSource(relay::COMMAND_RESIZE_TERMINAL, resize);
  ASSERT_TRUE(Eventually(
      [&] { return sink_->Contains("Resizing to: cols: 70000, rows: 30"); }));
  Type("stty size\n");
  EXPECT_TRUE(OutputContains("30 4464"));
  EXPECT_EQ(inputs, 2);

  // A mebibyte of output arrives whole; 'Q' appears nowhere else.
  Type("head -c 1048576 /dev/zero | tr '\\0' '\\121'; echo D$((1))ONE\n");
  ASSERT_TRUE(OutputContains("D1ONE"));
  const std::string output = Output();
  EXPECT_EQ(std::count(output.begin(), output.end(), 'Q'), 1048576);
}

TEST_F(CiDebuggerTest, MalformedEventsAreLoggedAndDropped) {
  base::socketio::Client socket;
  CiDebugger debugger(socket, auth_, 0);
  ASSERT_TRUE(debugger.StartSocketIO("S1", "acme", false));
  ASSERT_TRUE(Connected("source"));
  debugger.StartPTY("S1", "acme");
  struct Case {
    std::string event;
    json argument;
    std::string logged;
  } cases[] = {
      {"COMMAND_INPUT", {{"hex", "ffff"}}, "Could not parse input struct"},
      {"COMMAND_INPUT",
       {{"text", "echo text\n"}},
       "Could not parse input struct"},
      {"COMMAND_INPUT", json::object(), "Could not parse input struct"},
      {"COMMAND_RESIZE_TERMINAL",
       {{"hex", "08"}},
       "Could not parse resize_terminal struct"},
      {"COMMAND_RESIZE_TERMINAL",
       {{"text", "x"}},
       "Could not parse resize_terminal struct"},
      {"COMMAND_INIT",
       {{"text",
         "\x0a\x05"
         "ab"}},
       "Could not parse init struct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event + " " + c.argument.dump());
    relay_.Emit("source", "S1", c.event, c.argument);
  }
  ASSERT_TRUE(Eventually([&] {
    return sink_->Count("Could not parse input struct") == 3 &&
           sink_->Count("Could not parse resize_terminal struct") == 2 &&
           sink_->Count("Could not parse init struct") == 1;
  }));
  // The connection and the shell are still there.
  Type("echo still$((1 + 1))\n");
  EXPECT_TRUE(OutputContains("still2"));
  EXPECT_EQ(Output().find("echo text"), std::string::npos);
}

TEST_F(CiDebuggerTest, InitAnnouncesTheSessionAndRunsCallbacks) {
  base::socketio::Client socket;
  CiDebugger debugger(socket, auth_, 0);
  std::mutex mutex;
  std::vector<std::string> urls;
  debugger.AddInitCallback([&](std::string_view url) {
    std::lock_guard lock(mutex);
    urls.emplace_back(url);
  });
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(debugger.StartSocketIO("S1", "acme", false));
  ASSERT_TRUE(Connected("source"));
  relay::Init init;
  init.set_url("https://app.example/debug/S1");
  relay_.Emit("source", "S1", "COMMAND_INIT",
              {{"text", init.SerializeAsString()}});
  // Binary is read as empty text: an empty Init, an empty URL.
  relay_.Emit("source", "S1", "COMMAND_INIT", {{"hex", "0a0178"}});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex);
    return urls.size() == 2;
  }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "✔ Breakpoint triggered: https://app.example/debug/S1\n"
            "✔ Breakpoint triggered: \n");
  std::lock_guard lock(mutex);
  EXPECT_EQ(urls,
            (std::vector<std::string>{"https://app.example/debug/S1", ""}));
}

TEST_F(CiDebuggerTest, WriteSendsOutputWithCarriageReturnsAndSendCallbacks) {
  base::socketio::Client socket;
  CiDebugger debugger(socket, auth_, 0);
  std::atomic<int> sends = 0;
  debugger.AddSendCallback([&] { ++sends; });
  ASSERT_TRUE(debugger.StartSocketIO("S1", "acme", false));
  boost::asio::io_context io;
  const std::string data = "a\nb\n";
  auto result =
      boost::asio::co_spawn(io, debugger.Write(data), boost::asio::use_future);
  io.run();
  EXPECT_EQ(result.get().value(), 4u);
  EXPECT_TRUE(OutputContains("a\n\rb\n\r"));
  EXPECT_EQ(Output(), "a\n\rb\n\r");
  EXPECT_EQ(sends, 1);
}

TEST_F(CiDebuggerTest, AliasesPassEveryWordUnchanged) {
  base::socketio::Client socket;
  CiDebugger debugger(socket, auth_, 0);
  ASSERT_TRUE(debugger.StartSocketIO("S1", "acme", false));
  ASSERT_TRUE(Connected("source"));
  const std::string org = "it's a \"$HOME\" `org`";
  debugger.StartPTY("S-1", org);
  debugger.AddAlias("show", "printf '[%s]' \"x'y\" 'a b'");
  Type("show; echo\n");
  EXPECT_TRUE(OutputContains("[x'y][a b]\r\n")) << Output();
  for (const char* name :
       {"continue", "retry", "setexit", "getexit", "download"}) {
    SCOPED_TRACE(name);
    Type(fmt::format(
        "eval \"set -- ${{BASH_ALIASES[{}]}}\"; printf '<%s>' \"$@\"; echo\n",
        name));
    EXPECT_TRUE(OutputContains(
        fmt::format("<{}><breakpoint><--org={}><--session_id=S-1><{}>\r\n",
                    base::GetSelfExecutablePath().string(), org, name)));
  }
}

TEST_F(CiDebuggerTest, ServerDisconnectKillsTheShellOnce) {
  base::socketio::Client socket;
  CiDebugger debugger(socket, auth_, 0);
  ASSERT_TRUE(debugger.StartSocketIO("S1", "acme", false));
  ASSERT_TRUE(Connected("source"));
  debugger.StartPTY("S1", "acme");
  Type("echo ready\n");
  ASSERT_TRUE(OutputContains("ready"));
  relay_.Disconnect("source", "S1");
  ASSERT_TRUE(Eventually([&] { return sink_->Count("Done") == 1; }));
  // The shell is gone: waiting for it returns.
  auto waited =
      std::async(std::launch::async, [&] { return debugger.pty()->Wait(); });
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(20)),
            std::future_status::ready);
  debugger.Stop();
  EXPECT_EQ(sink_->Count("Done"), 1u);
  EXPECT_GE(sink_->Count("Locked"), 2u);
}

TEST_F(CiDebuggerTest, NoConnectionWithoutATokenOrATrustedAddress) {
  struct Case {
    std::string name;
    bool token;
    bool trusted;
    std::string printed;
  } cases[] = {
      {"no token", false, true,
       "✖ TORVY_TOKEN is a required env var and is not set\n"},
      {"address from the repository", true, false,
       "✖ TORVY_TOKEN is not sent to the relay of localhost:8443: that API "
       "address comes from the repository's configuration; set "
       "TORVY_API_ADDRESS to trust it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.token) {
      ::setenv("TORVY_TOKEN", "tok", 1);
    } else {
      ::unsetenv("TORVY_TOKEN");
    }
    auth_.trusted = c.trusted;
    base::socketio::Client socket;
    CiDebugger debugger(socket, auth_, 0);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(debugger.StartSocketIO("S1", "acme", true));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_FALSE(socket.Opened());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(relay_.Log().empty());
}

TEST_F(CiDebuggerTest, TheTokenNeverReachesTheLog) {
  ::setenv("TORVY_TOKEN", "tok-secret-7", 1);
  base::socketio::Client socket;
  CiDebugger debugger(socket, auth_, 0);
  ASSERT_TRUE(debugger.StartSocketIO("S1", "acme", true));
  ASSERT_TRUE(Eventually(
      [&] { return sink_->Contains("Connecting to API: ws://127.0.0.1"); }));
  EXPECT_TRUE(sink_->Contains("With x-id: S1"));
  EXPECT_FALSE(sink_->Contains("tok-secret-7"));
}

}  // namespace
}  // namespace torvy::cli::clients
