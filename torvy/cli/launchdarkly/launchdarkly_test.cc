/*
 * Checks the feature-flag client and its readers against a local HTTP server that answers under
 * the exact path the client builds from its user object. UserPath and AllFlags make that path and
 * a reply body, and the fixture gives each test its own directory and server. Answers are
 * registered before a client is made, because its constructor starts fetching at once and repeats
 * a failed first fetch only after the five-minute poll interval. The last test drives process-wide
 * state that starts once per process, so the order of its steps matters.
 */
#include "torvy/cli/launchdarkly/launchdarkly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/net/test_http_server.h"
#include "torvy/base/strings/base64.h"

namespace torvy::cli::launchdarkly {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Index i pairs a flag with kFallbacks[i], so a flag added here needs its fallback at the same
// position there.
constexpr std::string_view kFlags[] = {
    kRequireLoginFlag, kMergeGraphFlag, kUsageTrackingFlag,
    kValidatedVersionFlag, kCheckRunUploadFlag};
// The fallbacks, in the order of kFlags.
constexpr bool kFallbacks[] = {false, false, false, true, false};

// The path under which the service answers for `user`.
std::string UserPath(const nlohmann::json& user) {
  // Has to match the client's own encoding of user_.dump() byte for byte, or the fetch misses the
  // registered answer.
  base::Base64Stream stream;
  stream.Update(user.dump());
  std::string text = stream.Finish();
  std::erase(text, '\n');
  while (text.ends_with('=')) text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return "/msdk/evalx/users/" + text;
}

// Every flag the program reads set to `value`, in the service's format.
std::string AllFlags(bool value) {
  nlohmann::json body = nlohmann::json::object();
  for (std::string_view flag : kFlags) {
    // The client takes only "value" from each flag's object; the other two fields are ignored.
    body[std::string(flag)] = {
        {"value", value}, {"version", 3}, {"variation", value ? 0 : 1}};
  }
  return body.dump();
}

class FlagClientTest : public ::testing::Test {
 protected:
  FlagClientOptions Options(std::string key) {
    return {
        .base_url = server_.Url(""),
        .mobile_key = "mob-test-key",
        .identity = {
            .key = std::move(key), .name = "Ann", .email = "ann@example.com"}};
  }

  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("flags");
  net::testing::TestHttpServer server_;
};

TEST_F(FlagClientTest, EachUserGetsTheServicesValuesForThem) {
  const FeatureFlagIdentity ann{
      .key = "ann", .name = "Ann", .email = "ann@example.com"};
  const FeatureFlagIdentity bob{.key = "bob", .name = "Bob", .email = ""};
  // The empty machine-id path plays no part: FeatureFlagUser reads that file only when the key is
  // empty, so these paths are predictable.
  server_.Serve(UserPath(FeatureFlagUser(ann, "")), {.body = AllFlags(true)});
  server_.Serve(UserPath(FeatureFlagUser(bob, "")),
                {.body = R"({"enableCliMergeGraph": {"value": false},
                             "enableCliValidatedVersionQuery":
                               {"value": "not a bool"}})"});
  FlagClientOptions options = Options("");
  options.identity = ann;
  FlagClient ann_client(options);
  options.identity = bob;
  FlagClient bob_client(options);
  ASSERT_TRUE(ann_client.WaitForInitialization(std::chrono::seconds(10)));
  ASSERT_TRUE(bob_client.WaitForInitialization(std::chrono::seconds(10)));

  for (size_t i = 0; i < std::size(kFlags); ++i) {
    SCOPED_TRACE(kFlags[i]);
    EXPECT_TRUE(ann_client.BoolVariation(kFlags[i], kFallbacks[i]));
    // Missing or not a boolean: the fallback.
    EXPECT_EQ(bob_client.BoolVariation(kFlags[i], kFallbacks[i]),
              kFallbacks[i]);
  }
  // In the loop Bob's false equals the fallback; the opposite fallback here shows that the
  // service's false wins.
  EXPECT_FALSE(bob_client.BoolVariation(kMergeGraphFlag, true));

  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.headers.at("authorization"), "mob-test-key");
  }
  EXPECT_EQ(ann_client.user(), (nlohmann::json{{"key", "ann"},
                                               {"name", "Ann"},
                                               {"email", "ann@example.com"}}));
}

TEST_F(FlagClientTest, WithoutAnAnswerEveryFlagIsItsFallback) {
  // The first three cases end in a failed fetch, which ends the wait early. The last reply takes 3
  // s, past both the 1 s wait below and the 2 s request limit, so the wait returns with the client
  // still initializing.
  struct {
    std::string name;
    std::string base_url;
    net::testing::TestResponse response;
    bool ready;
  } cases[] = {
      {"unreachable", "http://127.0.0.1:1", {}, false},
      {"error status", server_.Url(""), {.status = 500}, false},
      {"not JSON", server_.Url(""), {.body = "<html>"}, false},
      {"not ready in time",
       server_.Url(""),
       {.body = AllFlags(true), .delay = std::chrono::seconds(3)},
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A key per case gives each response its own path on the shared server.
    FlagClientOptions options = Options("u-" + c.name);
    options.base_url = c.base_url;
    server_.Serve(UserPath(FeatureFlagUser(options.identity, "")), c.response);
    FlagClient client(options);
    EXPECT_EQ(client.WaitForInitialization(std::chrono::seconds(1)), c.ready);
    for (size_t i = 0; i < std::size(kFlags); ++i) {
      EXPECT_EQ(client.BoolVariation(kFlags[i], kFallbacks[i]), kFallbacks[i]);
    }
    // Closing waits for the request in flight only within its time limit.
    client.Close();
  }
}

TEST_F(FlagClientTest, AnAnonymousUsersKeyComesFromTheMachine) {
  const std::filesystem::path machine_id = dir_.path() / "machine-id";
  std::ofstream(machine_id) << "4f2c1b0a9e8d7c6b5a4f3e2d1c0b9a88\n";
  // The key is the first 32 hex digits of a SHA-256 over a fixed prefix and the file's first line,
  // so a different name leaves it unchanged.
  const nlohmann::json first = FeatureFlagUser({.name = "n"}, machine_id);
  const nlohmann::json second = FeatureFlagUser({}, machine_id);
  EXPECT_EQ(first["anonymous"], true);
  EXPECT_EQ(first["key"], second["key"]);
  EXPECT_THAT(first["key"].get<std::string>(), MatchesRegex("[0-9a-f]{32}"));
  // The identifier itself never leaves the machine.
  EXPECT_THAT(first.dump(), Not(HasSubstr("4f2c1b0a9e8d7c6b5a4f3e2d1c0b9a88")));
  EXPECT_EQ(first["name"], "n");

  // With no file to read, the key is 32 random digits drawn on each call, so two calls differ.
  const nlohmann::json random_one = FeatureFlagUser({}, dir_.path() / "none");
  const nlohmann::json random_two = FeatureFlagUser({}, dir_.path() / "none");
  EXPECT_THAT(random_one["key"].get<std::string>(),
              MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(random_one["key"], random_two["key"]);

  EXPECT_FALSE(FeatureFlagUser({.key = "k"}, machine_id).contains("anonymous"));
}

// The process-wide client and its readers: one test, since the client
// starts once per process and readers ask for it once.
TEST_F(FlagClientTest, ReadersUseFallbacksUnlessTheClientWasReadyInTime) {
  const FeatureFlagIdentity identity{.key = "process-user"};
  // The service answers once the first reads have given up on it.
  std::promise<void> answer;
  // The reply has to be released after the reader's 1 s wait for a first answer but within the
  // client's 2 s request limit; later than that, the fetch fails and the next is five minutes
  // away.
  server_.Serve(UserPath(FeatureFlagUser(identity, "")),
                {.body = AllFlags(true), .hold = answer.get_future().share()});
  ::setenv("TORVY_FEATURE_FLAG_URL", server_.Url("/").c_str(), 1);
  ::setenv("TORVY_FEATURE_FLAG_MOBILE_KEY_PROD", "mob-prod", 1);
  // The address and mobile key are read from the environment during this call, so both variables
  // are set first.
  InitFeatureFlags(identity);
  InitFeatureFlags({.key = "a second start is ignored"});

  // The process-wide reader, installed once; a later install changes nothing.
  ASSERT_EQ(base::GetProcessFeatureFlags(), nullptr);
  // A client someone else installed (a test's) stays in place.
  const std::shared_ptr<base::FeatureFlags> foreign =
      MakeFeatureFlagReader(false);
  base::SetProcessFeatureFlags(foreign);
  // Returns before marking a reader as installed, which is why the install after the slot is
  // cleared still takes effect.
  InstallFeatureFlagReader(true);
  EXPECT_EQ(base::GetProcessFeatureFlags(), foreign.get());
  base::SetProcessFeatureFlags(nullptr);
  InstallFeatureFlagReader(true);
  base::FeatureFlags* const installed = base::GetProcessFeatureFlags();
  ASSERT_NE(installed, nullptr);
  InstallFeatureFlagReader(false);
  EXPECT_EQ(base::GetProcessFeatureFlags(), installed);

  // Telemetry off: the client is never consulted.
  ::setenv("TORVY_TELEMETRY", "off", 1);
  // The telemetry check comes before the reader's one-time GetClient() call, so these reads do not
  // use it up.
  std::shared_ptr<base::FeatureFlags> reader = MakeFeatureFlagReader(true);
  for (size_t i = 0; i < std::size(kFlags); ++i) {
    EXPECT_EQ(reader->BoolVariation(kFlags[i], kFallbacks[i]), kFallbacks[i]);
    EXPECT_EQ(installed->BoolVariation(kFlags[i], kFallbacks[i]),
              kFallbacks[i]);
  }
  ::unsetenv("TORVY_TELEMETRY");
  EXPECT_FALSE(
      MakeFeatureFlagReader(false)->BoolVariation(kMergeGraphFlag, false));

  // Not ready soon after the first read: fallbacks for good.
  ::setenv("TORVY_TELEMETRY", "prod", 1);
  // The first read waits 1 s in GetClient() and gets null, which a function-level static keeps;
  // the other four return at once.
  for (size_t i = 0; i < std::size(kFlags); ++i) {
    EXPECT_EQ(reader->BoolVariation(kFlags[i], kFallbacks[i]), kFallbacks[i]);
  }
  answer.set_value();
  FlagClient* client = nullptr;
  // GetClient() itself keeps no result: each call waits up to 1 s again, so it finds the client
  // once the released reply is stored.
  for (int i = 0; i < 20 && client == nullptr; ++i) client = GetClient();
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->BoolVariation(kMergeGraphFlag, false));
  EXPECT_FALSE(reader->BoolVariation(kMergeGraphFlag, false));
  // A new reader object gets no new chance, since the static is shared by all readers in the
  // process.
  EXPECT_FALSE(
      MakeFeatureFlagReader(true)->BoolVariation(kMergeGraphFlag, false));
  // The installed reader shares the readers' one answer.
  EXPECT_FALSE(installed->BoolVariation(kMergeGraphFlag, false));

  // A single request shows that the second InitFeatureFlags started no client of its own.
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].headers.at("authorization"), "mob-prod");
  // The client is initialized by now, so this joins its polling thread before the fixture's server
  // goes away. The same function is also registered to run at exit, where it finds no thread left
  // to join.
  CloseFeatureFlags();
  // At exit new work finds no reader, while work under way keeps reading.
  EXPECT_EQ(base::GetProcessFeatureFlags(), nullptr);
  // The plain pointer stays valid because the installer keeps one reference that is never freed.
  EXPECT_TRUE(installed->BoolVariation(kValidatedVersionFlag, true));
  for (const char* name : {"TORVY_TELEMETRY", "TORVY_FEATURE_FLAG_URL",
                           "TORVY_FEATURE_FLAG_MOBILE_KEY_PROD"}) {
    ::unsetenv(name);
  }
}

}  // namespace
}  // namespace torvy::cli::launchdarkly
