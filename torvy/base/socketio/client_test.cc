#include "torvy/base/socketio/client.h"

#include <absl/strings/escaping.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "torvy/base/socketio/test_relay.h"

namespace torvy::base::socketio {
namespace {

using nlohmann::json;
using testing::TestRelay;

// What the client's listeners and handlers saw, in order.
class Recorder {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(what));
    changed_.notify_all();
  }
  bool WaitFor(const std::string& what) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(seen_.begin(), seen_.end(), what) != seen_.end();
    });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void Listen(Client& client) {
    client.SetOpenListener([this] { Add("open"); });
    client.SetCloseListener([this] { Add("close"); });
    client.SetFailListener([this] { Add("fail"); });
    client.SetSocketOpenListener(
        [this](const std::string& nsp) { Add("socket open " + nsp); });
    client.SetSocketCloseListener(
        [this](const std::string& nsp) { Add("socket close " + nsp); });
    client.On("disconnect", [this](const Event&) { Add("disconnect"); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

std::string Describe(const Event& event) {
  std::string text = event.name;
  for (const Argument& argument : event.arguments) {
    switch (argument.kind) {
      case Argument::Kind::kText:
        text += " text:" + argument.data;
        break;
      case Argument::Kind::kBinary:
        text += " binary:" + absl::BytesToHexString(argument.data);
        break;
      case Argument::Kind::kOther:
        text += " other:" + argument.data;
        break;
    }
  }
  return text;
}

const std::map<std::string, std::string> kHeaders = {{"x-api-token", "tok"},
                                                     {"x-id", "S1"}};

auto IsEvent(const std::string& name) {
  return [name](const json& entry) {
    return entry["type"] == "event" && entry["event"] == name;
  };
}

TEST(SocketIoClientTest, HandshakeCarriesPathQueryAndHeaders) {
  TestRelay relay("tok");
  // Outlives the client, whose close still reports to it.
  Recorder recorder;
  Client client;
  recorder.Listen(client);
  client.Connect(relay.base() + "/ci-debugger/destination/",
                 {{"orgSlug", "a b/c'd-e_f.g~h1"}}, kHeaders);
  ASSERT_TRUE(recorder.WaitFor("socket open /"));
  EXPECT_TRUE(client.Opened());
  EXPECT_FALSE(client.Ended());
  auto connects = relay.Entries(
      [](const json& entry) { return entry["type"] == "connect"; });
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["role"], "destination");
  EXPECT_EQ(connects[0]["id"], "S1");
  EXPECT_EQ(connects[0]["token"], "tok");
  EXPECT_TRUE(connects[0]["accepted"]);
  const std::string query = connects[0]["query"];
  EXPECT_TRUE(query.starts_with("EIO=4&transport=websocket&t=")) << query;
  EXPECT_TRUE(query.ends_with("&orgSlug=a%20b%2Fc%27d-e_f.g~h1")) << query;
  EXPECT_EQ(recorder.seen(),
            (std::vector<std::string>{"open", "socket open /"}));
}

TEST(SocketIoClientTest, EmitsInOrderAndHoldsEarlyEmitsUntilOpen) {
  TestRelay relay("tok");
  // Outlives the client, whose close still reports to it.
  Recorder recorder;
  Client client;
  recorder.Listen(client);
  client.Connect(relay.base() + "/ci-debugger/source/", {}, kHeaders);
  // Before the namespace is open: must wait, not vanish.
  client.EmitBinary("FIRST", std::string("\0\xff\n", 3));
  client.EmitText("SECOND", "hello");
  ASSERT_TRUE(recorder.WaitFor("socket open /"));
  const std::string big(300000, 'x');
  client.EmitBinary("THIRD", big);
  client.EmitBinary("EMPTY", "");
  auto events = relay.WaitFor(
      [](const json& entry) { return entry["type"] == "event"; }, 4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["event"], "FIRST");
  EXPECT_EQ(events[0]["kind"], "binary");
  EXPECT_EQ(events[0]["hex"], "00ff0a");
  EXPECT_EQ(events[1]["event"], "SECOND");
  EXPECT_EQ(events[1]["kind"], "text");
  EXPECT_EQ(events[1]["text"], "hello");
  EXPECT_EQ(events[2]["event"], "THIRD");
  EXPECT_EQ(events[2]["hex"], absl::BytesToHexString(big));
  EXPECT_EQ(events[3]["event"], "EMPTY");
  EXPECT_EQ(events[3]["kind"], "binary");
  EXPECT_EQ(events[3]["hex"], "");
}

TEST(SocketIoClientTest, ReceivesEachKindOfArgument) {
  TestRelay relay("tok");
  // Outlives the client, whose close still reports to it.
  Recorder recorder;
  Client client;
  recorder.Listen(client);
  client.On("E", [&](const Event& event) { recorder.Add(Describe(event)); });
  client.Connect(relay.base() + "/ci-debugger/source/", {}, kHeaders);
  ASSERT_TRUE(recorder.WaitFor("socket open /"));
  struct Case {
    json argument;
    std::string expected;
  } cases[] = {
      {{{"hex", "0001ff"}}, "E binary:0001ff"},
      {{{"hex", ""}}, "E binary:"},
      {{{"text", "ab\"c"}}, "E text:ab\"c"},
      {json::object(), "E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    relay.Emit("source", "S1", "E", c.argument);
    EXPECT_TRUE(recorder.WaitFor(c.expected));
  }
  // Events for another session never arrive here.
  relay.Emit("source", "OTHER", "E", {{"text", "not mine"}});
  relay.Emit("source", "S1", "E", {{"text", "last"}});
  ASSERT_TRUE(recorder.WaitFor("E text:last"));
  for (const auto& seen : recorder.seen()) EXPECT_NE(seen, "E text:not mine");
}

TEST(SocketIoClientTest, HandlerExceptionDoesNotStopTheClient) {
  TestRelay relay("tok");
  // Outlives the client, whose close still reports to it.
  Recorder recorder;
  Client client;
  recorder.Listen(client);
  client.On("E", [&](const Event& event) {
    recorder.Add(Describe(event));
    throw std::runtime_error("handler failed");
  });
  client.Connect(relay.base() + "/ci-debugger/source/", {}, kHeaders);
  ASSERT_TRUE(recorder.WaitFor("socket open /"));
  relay.Emit("source", "S1", "E", {{"text", "1"}});
  relay.Emit("source", "S1", "E", {{"text", "2"}});
  EXPECT_TRUE(recorder.WaitFor("E text:2"));
  EXPECT_TRUE(client.Opened());
}

TEST(SocketIoClientTest, ServerDisconnectEndsTheConnection) {
  TestRelay relay("tok");
  // Outlives the client, whose close still reports to it.
  Recorder recorder;
  Client client;
  recorder.Listen(client);
  client.Connect(relay.base() + "/ci-debugger/source/", {}, kHeaders);
  ASSERT_TRUE(recorder.WaitFor("socket open /"));
  relay.Disconnect("source", "S1");
  ASSERT_TRUE(recorder.WaitFor("close"));
  EXPECT_FALSE(client.Opened());
  EXPECT_TRUE(client.Ended());
  const auto seen = recorder.seen();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "socket close /"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "disconnect"), seen.end());
  // Emitting after the end is harmless.
  client.EmitBinary("LATE", "x");
  client.SyncClose();
  EXPECT_TRUE(relay.Entries(IsEvent("LATE")).empty());
}

TEST(SocketIoClientTest, SyncCloseLeavesAndIsIdempotent) {
  TestRelay relay("tok");
  // Outlives the client, whose close still reports to it.
  Recorder recorder;
  Client client;
  recorder.Listen(client);
  client.Connect(relay.base() + "/ci-debugger/source/", {}, kHeaders);
  ASSERT_TRUE(recorder.WaitFor("socket open /"));
  client.EmitBinary("BEFORE_CLOSE", "x");
  client.SyncClose();
  client.SyncClose();
  EXPECT_FALSE(client.Opened());
  EXPECT_EQ(relay.WaitFor(IsEvent("BEFORE_CLOSE")).size(), 1u);
  EXPECT_EQ(relay
                .WaitFor([](const json& entry) {
                  return entry["type"] == "disconnect";
                })
                .size(),
            1u);
}

TEST(SocketIoClientTest, FailuresReachTheFailListener) {
  struct Case {
    std::string name;
    std::string token;
    bool reachable;
  } cases[] = {{"refused token", "wrong", true},
               {"nothing listening", "tok", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay("tok");
    std::string url = relay.base() + "/ci-debugger/source/";
    if (!c.reachable) url = "ws://127.0.0.1:1/ci-debugger/source/";
    Recorder recorder;
    Client client;
    recorder.Listen(client);
    client.Connect(url, {}, {{"x-api-token", c.token}, {"x-id", "S1"}});
    EXPECT_TRUE(recorder.WaitFor("fail"));
    EXPECT_TRUE(client.Ended());
    const auto seen = recorder.seen();
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "socket open /"), seen.end());
  }
}

// A self-signed certificate for `san` in `dir`, made with the openssl tool.
void MakeCertificate(const std::string& dir, const std::string& name,
                     const std::string& san) {
  const std::string command = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=relay "
      "-addext subjectAltName={} -keyout {}/{}.key -out {}/{}.pem "
      ">/dev/null 2>&1",
      san, dir, name, dir, name);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(SocketIoClientTest, TlsChecksTheChainAndTheHostName) {
  const std::string dir = ::testing::TempDir() + "/tls";
  std::filesystem::create_directories(dir);
  MakeCertificate(dir, "right", "IP:127.0.0.1");
  MakeCertificate(dir, "wrong_name", "DNS:relay.example");
  MakeCertificate(dir, "unknown", "IP:127.0.0.1");
  struct Case {
    std::string served;
    std::string trusted;
    std::string expected;
  } cases[] = {
      {"right", "right", "socket open /"},
      {"wrong_name", "wrong_name", "fail"},
      {"right", "unknown", "fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.served + " trusting " + c.trusted);
    ::setenv("SSL_CERT_FILE", (dir + "/" + c.trusted + ".pem").c_str(), 1);
    TestRelay relay("tok", dir + "/" + c.served + ".pem",
                    dir + "/" + c.served + ".key");
    Recorder recorder;
    Client client;
    recorder.Listen(client);
    client.Connect(relay.base() + "/ci-debugger/source/", {}, kHeaders);
    EXPECT_TRUE(recorder.WaitFor(c.expected));
    const auto seen = recorder.seen();
    if (c.expected == "fail") {
      EXPECT_EQ(std::find(seen.begin(), seen.end(), "open"), seen.end());
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST(SocketIoClientTest, BadUrlFailsWithoutThrowing) {
  // Outlives the client, whose close still reports to it.
  Recorder recorder;
  Client client;
  recorder.Listen(client);
  client.Connect("http://127.0.0.1:1/x/", {}, {});
  EXPECT_TRUE(recorder.WaitFor("fail"));
  EXPECT_TRUE(client.Ended());
}

TEST(SocketIoClientTest, EncodeQueryKeepsOnlyUnreservedCharacters) {
  struct Case {
    std::map<std::string, std::string> query;
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{{"orgSlug", "acme-1"}}, "&orgSlug=acme-1"},
      {{{"orgSlug", "a b/c"}}, "&orgSlug=a%20b%2Fc"},
      {{{"orgSlug", "x&y=z?%"}}, "&orgSlug=x%26y%3Dz%3F%25"},
      {{{"orgSlug", "\xc3\xa9"}}, "&orgSlug=%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(EncodeQuery(c.query), c.expected);
  }
}

}  // namespace
}  // namespace torvy::base::socketio
