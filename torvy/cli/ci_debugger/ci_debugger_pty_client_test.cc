#include "torvy/cli/ci_debugger/ci_debugger_pty_client.h"

#include <absl/strings/escaping.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/socketio/test_relay.h"
#include "torvy/cli/clients/edge_testing.h"
#include "torvy/services/proto/relay/v1/relay.pb.h"

namespace torvy::cli::ci_debugger {
namespace {

namespace relay = ::torvy::services::ci_debugger::relay::proto::v1;
using base::socketio::Argument;
using base::socketio::Event;
using ::torvy::base::socketio::testing::TestRelay;

// How the stand-in session owner answers a request.
struct Answer {
  enum class Kind { kBinary, kText, kNone, kSilent };
  Answer(Kind kind, std::string payload,
         std::optional<std::string> second = std::nullopt)
      : kind(kind), payload(std::move(payload)), second(std::move(second)) {}
  Kind kind = Kind::kBinary;
  std::string payload;
  // Answers twice, the second time with `second`.
  std::optional<std::string> second;
};

// The session's owner: a source connection of the relay that records each
// request and answers it as told.
class FakeOwner {
 public:
  FakeOwner(const TestRelay& relay, std::string response, Answer answer)
      : answer_(std::move(answer)) {
    for (int command = relay::COMMAND_DOWNLOAD_REQUEST;
         command <= relay::COMMAND_SET_EXIT_CODE_REQUEST; command += 2) {
      client_.On(relay::Command_Name(command),
                 [this, response](const Event& event) {
                   Record(event);
                   Respond(response);
                 });
    }
    client_.SetSocketOpenListener([this](const std::string&) {
      std::lock_guard lock(mutex_);
      open_ = true;
      changed_.notify_all();
    });
    client_.Connect(relay.base() + "/ci-debugger/source/", {},
                    {{"x-api-token", "tok"}, {"x-id", "S1"}});
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
  }

  // "NAME hex" of each request received.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Record(const Event& event) {
    std::lock_guard lock(mutex_);
    std::string text = event.name;
    if (!event.arguments.empty() &&
        event.arguments[0].kind == Argument::Kind::kBinary) {
      text += " " + absl::BytesToHexString(event.arguments[0].data);
    }
    requests_.push_back(text);
  }
  void Respond(const std::string& response) {
    switch (answer_.kind) {
      case Answer::Kind::kBinary:
        client_.EmitBinary(response, answer_.payload);
        if (answer_.second) client_.EmitBinary(response, *answer_.second);
        break;
      case Answer::Kind::kText:
        client_.EmitText(response, answer_.payload);
        break;
      case Answer::Kind::kNone:
        client_.EmitText(response, "");
        break;
      case Answer::Kind::kSilent:
        break;
    }
  }

  Answer answer_;
  base::socketio::Client client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<std::string> requests_;
};

std::string Bytes(const google::protobuf::MessageLite& message) {
  return message.SerializeAsString();
}

relay::GetExitCodeResponse ExitAnswer(bool success, std::optional<int> code) {
  relay::GetExitCodeResponse response;
  response.set_success(success);
  if (code) response.set_exit_code(*code);
  return response;
}

relay::DownloadResponse DownloadAnswer(bool success, std::string url) {
  relay::DownloadResponse response;
  response.set_success(success);
  response.set_download_url(std::move(url));
  return response;
}

class CiDebuggerPtyClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TORVY_TOKEN", "tok", 1);
    ::setenv("TORVY_LOCAL_RELAY_URL", relay_.base().c_str(), 1);
    auth_.address = "localhost:8443";
  }
  void TearDown() override {
    ::unsetenv("TORVY_TOKEN");
    ::unsetenv("TORVY_LOCAL_RELAY_URL");
  }

  std::unique_ptr<CiDebuggerPtyClient> NewClient(
      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return std::make_unique<CiDebuggerPtyClient>(auth_, "S1", "acme org", 0,
                                                 timeout);
  }

  TestRelay relay_{"tok"};
  clients::testing::FakeAuth auth_;
};

TEST_F(CiDebuggerPtyClientTest, GetExitCodeAnswers) {
  struct Case {
    std::string name;
    Answer answer;
    std::optional<int> expected;
    std::string printed;
  } cases[] = {
      {"code 0", {Answer::Kind::kBinary, Bytes(ExitAnswer(true, 0))}, 0, ""},
      {"code 3", {Answer::Kind::kBinary, Bytes(ExitAnswer(true, 3))}, 3, ""},
      {"success without a code",
       {Answer::Kind::kBinary, Bytes(ExitAnswer(true, std::nullopt))},
       std::nullopt,
       ""},
      {"failure",
       {Answer::Kind::kBinary, Bytes(ExitAnswer(false, 5))},
       std::nullopt,
       "✖ Could not call get_exit\n"},
      {"first answer counts",
       {Answer::Kind::kBinary, Bytes(ExitAnswer(true, 1)), "\xff"},
       1,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOwner owner(relay_, "COMMAND_GET_EXIT_CODE_RESPONSE", c.answer);
    auto client = NewClient();
    ::testing::internal::CaptureStdout();
    std::optional<int> code;
    EXPECT_NO_THROW(code = client->GetExitCode());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(code, c.expected);
    EXPECT_EQ(owner.requests(),
              std::vector<std::string>{"COMMAND_GET_EXIT_CODE_REQUEST "});
  }
}

TEST_F(CiDebuggerPtyClientTest, DownloadAnswers) {
  struct Case {
    std::string name;
    Answer answer;
    std::optional<std::string> expected;
    std::string printed;
  } cases[] = {
      {"url",
       {Answer::Kind::kBinary, Bytes(DownloadAnswer(true, "https://d/x"))},
       "https://d/x",
       ""},
      {"refused with a url",
       {Answer::Kind::kBinary, Bytes(DownloadAnswer(false, "https://d/x"))},
       std::nullopt,
       "✖ Could not call download\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOwner owner(relay_, "COMMAND_DOWNLOAD_RESPONSE", c.answer);
    auto client = NewClient();
    ::testing::internal::CaptureStdout();
    std::optional<std::string> url;
    EXPECT_NO_THROW(url = client->DownloadFile("out/log.txt"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(url, c.expected);
    relay::DownloadRequest request;
    request.set_file_path("out/log.txt");
    EXPECT_EQ(owner.requests(),
              std::vector<std::string>{
                  "COMMAND_DOWNLOAD_REQUEST " +
                  absl::BytesToHexString(request.SerializeAsString())});
  }
}

TEST_F(CiDebuggerPtyClientTest, MalformedAnswersFailTheParsingRequests) {
  struct Case {
    std::string name;
    Answer answer;
  } cases[] = {
      {"bytes that do not parse", {Answer::Kind::kBinary, "\x08"}},
      {"text instead of binary",
       {Answer::Kind::kText, Bytes(ExitAnswer(true, 0))}},
      {"empty text", {Answer::Kind::kNone, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      FakeOwner owner(relay_, "COMMAND_GET_EXIT_CODE_RESPONSE", c.answer);
      auto client = NewClient();
      try {
        client->GetExitCode();
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GetExitCodeResponse is malformed");
      }
    }
    {
      FakeOwner owner(relay_, "COMMAND_DOWNLOAD_RESPONSE", c.answer);
      auto client = NewClient();
      try {
        client->DownloadFile("f");
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DownloadResponse is malformed");
      }
    }
  }
}

TEST_F(CiDebuggerPtyClientTest, RequestsWithoutAResultReturnOnAnyAnswer) {
  relay::SetExitCodeRequest set;
  set.set_exit_code(7);
  struct Case {
    std::string response;
    std::function<void(CiDebuggerPtyClient&)> call;
    std::string request;
  } cases[] = {
      {"COMMAND_RETRY_RESPONSE", [](auto& c) { c.Retry(); },
       "COMMAND_RETRY_REQUEST "},
      {"COMMAND_CONTINUE_RESPONSE", [](auto& c) { c.Continue(); },
       "COMMAND_CONTINUE_REQUEST "},
      {"COMMAND_SET_EXIT_CODE_RESPONSE", [](auto& c) { c.SetExitCode(7); },
       "COMMAND_SET_EXIT_CODE_REQUEST " +
           absl::BytesToHexString(set.SerializeAsString())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    // Not a valid message of any kind: these requests do not read it.
    FakeOwner owner(relay_, c.response, {Answer::Kind::kBinary, "\xff\xff"});
    auto client = NewClient();
    EXPECT_NO_THROW(c.call(*client));
    EXPECT_EQ(owner.requests(), std::vector<std::string>{c.request});
  }
}

TEST_F(CiDebuggerPtyClientTest, NoAnswerWithinTheLimitIsAnError) {
  FakeOwner owner(relay_, "COMMAND_GET_EXIT_CODE_RESPONSE",
                  {Answer::Kind::kSilent, ""});
  auto client = NewClient(std::chrono::milliseconds(1500));
  try {
    client->GetExitCode();
    ADD_FAILURE() << "no exception";
  } catch (const base::UserException& e) {
    EXPECT_STREQ(e.what(),
                 "getexit: the debugging session did not answer within 1.5 "
                 "seconds (TORVY_BREAKPOINT_ANSWER_TIMEOUT)");
  }
  EXPECT_EQ(owner.requests().size(), 1u);
}

TEST_F(CiDebuggerPtyClientTest, ConnectionEndingBeforeTheAnswerIsAnError) {
  // Nobody answers, and the relay drops the destination.
  FakeOwner owner(relay_, "COMMAND_RETRY_RESPONSE",
                  {Answer::Kind::kSilent, ""});
  auto client = NewClient();
  std::thread dropper([&] {
    relay_.WaitFor([](const nlohmann::json& entry) {
      return entry["type"] == "event" &&
             entry["event"] == "COMMAND_RETRY_REQUEST";
    });
    relay_.Disconnect("destination", "S1");
  });
  EXPECT_THROW(client->Retry(), base::UserException);
  dropper.join();
}

TEST_F(CiDebuggerPtyClientTest, NoTokenFailsAtOnce) {
  ::unsetenv("TORVY_TOKEN");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(NewClient(), base::UserException);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "✖ TORVY_TOKEN is a required env var and is not set\n");
}

TEST_F(CiDebuggerPtyClientTest, AnswerTimeoutSetting) {
  struct Case {
    const char* value;
    std::chrono::milliseconds expected;
  } cases[] = {
      {nullptr, std::chrono::hours(1)},
      {"", std::chrono::hours(1)},
      {"2.5", std::chrono::milliseconds(2500)},
      {"0", std::chrono::hours(1)},
      {"-3", std::chrono::hours(1)},
      {"ten", std::chrono::hours(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      ::unsetenv("TORVY_BREAKPOINT_ANSWER_TIMEOUT");
    } else {
      ::setenv("TORVY_BREAKPOINT_ANSWER_TIMEOUT", c.value, 1);
    }
    EXPECT_EQ(AnswerTimeout(), c.expected);
  }
  ::unsetenv("TORVY_BREAKPOINT_ANSWER_TIMEOUT");
}

}  // namespace
}  // namespace torvy::cli::ci_debugger
