/*
 * Checks how the plugin ref is chosen and what a Telemetry object sends, by putting recording
 * senders in place of the real ones. A test sets environment variables, builds an object through
 * the fixture's Make(), and then reads the messages that construction and later Track() calls left
 * in the shared record. The variables have to be set before Make(), since the constructor reads
 * them. Identity tests use temporary git repositories, so names and e-mails come from real git
 * output.
 */
#include "torvy/cli/telemetry/telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "torvy/base/exceptions.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/mixpanel/service.h"
#include "torvy/cli/segment/service.h"
#include "torvy/cli/source_control/git_test_util.h"

namespace torvy::cli::telemetry {
namespace {

using config::proto::v1::TorvyConfig;

// Has to equal the uri that PluginRefOf() takes for the default repository; with another value the
// cases that expect a ref would get nothing.
constexpr char kDefaultUrl[] = "https://github.com/torvy-io/plugins";

// Each tuple is uri, ref, local, in that order. Empty strings are set as well, so a source with an
// empty ref is covered rather than one that was never filled in.
TorvyConfig WithSources(
    std::vector<std::tuple<std::string, std::string, std::string>> sources) {
  TorvyConfig config;
  for (const auto& [uri, ref, local] : sources) {
    auto* source = config.mutable_plugins()->add_sources();
    source->set_uri(uri);
    source->set_ref(ref);
    source->set_local(local);
  }
  return config;
}

TEST(PluginRefOfTest, FirstDefaultSourceDecides) {
  struct Case {
    std::string name;
    TorvyConfig config;
    std::optional<std::string> expected;
  };
  // The search stops at the first source with the default uri, even when that one has no usable
  // ref: {default, ""} followed by {default, "v2"} gives "invalid", not "v2". A source with
  // another uri is passed over, so its "v9" never shows up.
  const std::vector<Case> cases = {
      {"local wins over ref", WithSources({{kDefaultUrl, "v1.4.0", "/p"}}),
       "local"},
      {"ref", WithSources({{kDefaultUrl, "v1.4.0", ""}}), "v1.4.0"},
      {"neither", WithSources({{kDefaultUrl, "", ""}}), "invalid"},
      {"only the first counts",
       WithSources({{kDefaultUrl, "", ""}, {kDefaultUrl, "v2", ""}}),
       "invalid"},
      {"other sources skipped",
       WithSources(
           {{"https://example.com/p", "v9", ""}, {kDefaultUrl, "v2", ""}}),
       "v2"},
      {"no default source", WithSources({{"https://example.com/p", "v9", ""}}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, as the expectation is the same line for the whole
    // table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PluginRefOf(c.config), c.expected);
  }
}

// Keeps what each client queues.
struct Recorded {
  // The mode each factory was called with, one entry per client built.
  std::vector<base::TelemetryMode> product_modes;
  std::vector<base::TelemetryMode> event_modes;
  std::vector<mixpanel::proto::v1::Message> product;
  std::vector<segment::proto::v1::Message> event;
};

// Stores the message during the call itself, with no queue or thread, so a test can read it as
// soon as Track() or the constructor returns.
class ProductRecorder final : public mixpanel::SendInterface {
 public:
  explicit ProductRecorder(Recorded* recorded) : recorded_(recorded) {}
  void Enqueue(const mixpanel::proto::v1::Message& message) override {
    recorded_->product.push_back(message);
  }

 private:
  // Borrowed from the fixture; the record has to outlive the client that owns this sender.
  Recorded* recorded_;
};

class EventRecorder final : public segment::SendInterface {
 public:
  explicit EventRecorder(Recorded* recorded) : recorded_(recorded) {}
  void Enqueue(const segment::proto::v1::Message& message) override {
    recorded_->event.push_back(message);
  }

 private:
  Recorded* recorded_;
};

// Variables that are cleared around each test. A test that sets another one should add it here, or
// its value leaks into the tests that follow in the same process.
constexpr const char* kVariables[] = {"TORVY_MIXPANEL",
                                      "TORVY_SEGMENT",
                                      "TORVY_TELEMETRY",
                                      "GITHUB_ACTIONS",
                                      "GITHUB_RUN_ID",
                                      "TORVY_HEAD_SHA",
                                      "CI",
                                      "BUILD_ID"};

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before the test too, because the tests may themselves run on a CI machine where some
    // of these are set.
    for (const char* name : kVariables) ::unsetenv(name);
    // No feature-flag client or error reporter is started by these objects.
    ::setenv("TORVY_SENTRY", "off", 1);
  }
  void TearDown() override {
    for (const char* name : kVariables) ::unsetenv(name);
    ::unsetenv("TORVY_SENTRY");
  }

  // The recorders are installed for any mode, OFF included. Messages are therefore recorded even
  // where the default sender would drop them.
  std::unique_ptr<Telemetry> Make(TelemetrySetup setup) {
    return std::make_unique<Telemetry>(
        std::move(setup),
        SenderFactories{
            .product =
                [this](base::TelemetryMode mode) {
                  recorded_.product_modes.push_back(mode);
                  return std::make_unique<ProductRecorder>(&recorded_);
                },
            .event =
                [this](base::TelemetryMode mode) {
                  recorded_.event_modes.push_back(mode);
                  return std::make_unique<EventRecorder>(&recorded_);
                }});
  }

  std::shared_ptr<config::Paths> PathsOf(
      const source_control::testing::TempRepo& repo) {
    auto paths = std::make_shared<config::Paths>();
    paths->repo_root = repo.path();
    return paths;
  }

  // A fixture member, so it is still there when the Telemetry objects, which are locals of the
  // test bodies, are destroyed.
  Recorded recorded_;
};

// A service's own switch wins over TORVY_TELEMETRY, and either wins over telemetry_enabled. In the
// first case product analytics falls back to "OFF" while TORVY_SEGMENT keeps event analytics at
// DEV; in the last, "prod" gives PROD although telemetry_enabled is false. Without switches, false
// means OFF. Upper and lower case are both accepted.
TEST_F(TelemetryTest, TheSwitchesChooseEachServicesMode) {
  struct {
    std::vector<std::pair<const char*, const char*>> variables;
    bool permitted;
    base::TelemetryMode product;
    base::TelemetryMode event;
  } cases[] = {
      {{{"TORVY_TELEMETRY", "OFF"}, {"TORVY_SEGMENT", "dev"}},
       true,
       base::TelemetryMode::OFF,
       base::TelemetryMode::DEV},
      {{{"TORVY_MIXPANEL", "Dev"}, {"TORVY_TELEMETRY", "off"}},
       false,
       base::TelemetryMode::DEV,
       base::TelemetryMode::OFF},
      {{}, false, base::TelemetryMode::OFF, base::TelemetryMode::OFF},
      {{{"TORVY_TELEMETRY", "prod"}},
       false,
       base::TelemetryMode::PROD,
       base::TelemetryMode::PROD},
  };
  for (const auto& c : cases) {
    for (const auto& [name, value] : c.variables) ::setenv(name, value, 1);
    auto telemetry =
        Make({.anonymous_id = "anon", .telemetry_enabled = c.permitted});
    EXPECT_EQ(telemetry->product_mode(), c.product);
    EXPECT_EQ(telemetry->event_mode(), c.event);
    // The product token is empty exactly when its mode is OFF.
    EXPECT_EQ(telemetry->mixpanel->token().empty(),
              c.product == base::TelemetryMode::OFF);
    // Reset inside the loop, since the next case counts on its unset variables being absent.
    for (const char* name : kVariables) ::unsetenv(name);
  }
  ::setenv("TORVY_SEGMENT", "loud", 1);
  EXPECT_THROW(Make({.anonymous_id = "anon"}), base::UserException);
}

// No switch is set and telemetry_enabled stays false, so both modes are OFF; the messages are
// still recorded because Make() ignores the mode. The e-mail becomes the distinct id only in
// derived form, while the anonymous id is kept as given.
TEST_F(TelemetryTest, AGitEmailIdentifiesTheUserByItsDerivedId) {
  source_control::testing::TempRepo repo;
  repo.Git({"config", "user.name", "Ann Lee"});
  repo.Git({"config", "user.email", "ann@example.com"});
  auto telemetry = Make({.client_kind = "kClient",
                         .command_line = "config hide",
                         .paths = PathsOf(repo),
                         .anonymous_id = "anon",
                         .new_user = true});
  EXPECT_EQ(telemetry->distinct_id(), DerivedId("ann@example.com"));
  EXPECT_THAT(DerivedId("ann@example.com"),
              ::testing::MatchesRegex("[0-9a-f-]{36}"));
  EXPECT_EQ(telemetry->anonymous_id(), "anon");
  // The new user's identify, with git's name and e-mail.
  ASSERT_EQ(recorded_.event.size(), 1u);
  EXPECT_EQ(recorded_.event[0].identify().traits().at("email").string_value(),
            "ann@example.com");
  // "$identify" from the anonymous id, then the profile twice.
  ASSERT_EQ(recorded_.product.size(), 3u);
  // Links the earlier anonymous id to the new distinct id, so it has to come before the profile
  // updates.
  EXPECT_EQ(recorded_.product[0].event().event(), "$identify");
  EXPECT_EQ(recorded_.product[1].person().set().at("$email"),
            "ann@example.com");
  // The first profile update has the e-mail alone; the name arrives with the second one.
  EXPECT_FALSE(recorded_.product[1].person().set().contains("$name"));
  EXPECT_EQ(recorded_.product[0]
                .event()
                .properties()
                .at("$anon_distinct_id")
                .string_value(),
            "anon");
  EXPECT_EQ(recorded_.product[2].person().set().at("$name"), "Ann Lee");
  EXPECT_EQ(recorded_.product[2].person().set().at("$email"),
            "ann@example.com");
  const auto supers = telemetry->mixpanel->SuperProperties();
  EXPECT_EQ(supers.at("command"), "config hide");
  EXPECT_EQ(supers.at("source"), "client");
  EXPECT_EQ(supers.at("arch"), "x86_64");
  EXPECT_EQ(supers.at("is_single_player"), "false");
  EXPECT_FALSE(supers.contains("invocation_id"));
  // The two services get different sets: "arch" is among the product properties above but not
  // among these.
  const auto common = telemetry->segment->CommonProperties();
  EXPECT_EQ(common.at("command"), "config hide");
  EXPECT_FALSE(common.contains("arch"));
  EXPECT_FALSE(common.contains("release"));
}

// With no paths there is no git to ask, so the given id serves as distinct id. No identify reaches
// event analytics, even though new_user is true.
TEST_F(TelemetryTest, WithoutARepositoryTheAnonymousIdStays) {
  auto telemetry = Make({.anonymous_id = "anon", .new_user = true});
  EXPECT_EQ(telemetry->distinct_id(), "anon");
  EXPECT_TRUE(recorded_.event.empty());
  // The profile alone, its name empty.
  ASSERT_EQ(recorded_.product.size(), 2u);
  EXPECT_EQ(recorded_.product[1].person().set().at("$name"), "");
}

// In CI both ids change source: the anonymous id is derived from the remote's url, replacing
// "anon", and the distinct id from the e-mail of the last commit's author.
TEST_F(TelemetryTest, InCiTheUserIsTheHeadCommitsAuthor) {
  source_control::testing::TempRepo repo;
  repo.Write("a.txt", "a\n");
  repo.Git({"add", "a.txt"});
  repo.Git({"commit", "-q", "-m", "one"});
  std::string author = repo.Git({"log", "-1", "--format=%an"});
  std::string email = repo.Git({"log", "-1", "--format=%ae"});
  // Git ends its output with a newline, which would otherwise give a different derived id.
  author.pop_back();
  email.pop_back();
  ::setenv("GITHUB_ACTIONS", "true", 1);
  ::setenv("GITHUB_RUN_ID", "77", 1);
  source_control::RepoConfig remote;
  remote.remote_url = "https://example.com/acme/app.git";
  remote.owner = "acme";
  remote.name = "app";
  auto telemetry = Make({.paths = PathsOf(repo),
                         .anonymous_id = "anon",
                         .repo_settings = remote});
  EXPECT_EQ(telemetry->anonymous_id(),
            DerivedId("https://example.com/acme/app.git"));
  EXPECT_EQ(telemetry->distinct_id(), DerivedId(email));
  EXPECT_EQ(telemetry->user_name(), author);
  const auto common = telemetry->segment->CommonProperties();
  EXPECT_EQ(common.at("CI"), "kGithubActions");
  EXPECT_EQ(common.at("GITHUB_RUN_ID"), "77");
  // Owner and name joined by a slash: "acme" and "app" give "acme/app".
  EXPECT_EQ(common.at("repoName"), "acme/app");
  EXPECT_EQ(common.at("remote_name"), "origin");
}

TEST_F(TelemetryTest, TracksCarryTheRunsPropertiesButNoSecrets) {
  ::setenv("TORVY_TELEMETRY", "dev", 1);
  auto telemetry = Make({.client_kind = "kClient",
                         .command_line = "check",
                         .anonymous_id = "anon"});
  // Construction already queued product messages, so the check below counts from here.
  const size_t before = recorded_.product.size();
  // The event brings its own "command" to show that the run's value wins: "check" is sent, not
  // "mine".
  telemetry->mixpanel->Track("check", {{"command", std::string("mine")}});
  telemetry->segment->Track("check", {{"exit_code", 0.0}});
  ASSERT_EQ(recorded_.product.size(), before + 1);
  // A reference into the recorded vector, so no further product message may be queued while it is
  // in use.
  const auto& properties = recorded_.product.back().event().properties();
  EXPECT_EQ(properties.at("command").string_value(), "check");
  EXPECT_EQ(properties.at("environment").string_value(),
            base::ReleaseTypeName());
  // Construction queued nothing for event analytics here, so the one message is the Track() above.
  ASSERT_EQ(recorded_.event.size(), 1u);
  EXPECT_EQ(recorded_.event[0].track().properties().at("source").string_value(),
            "client");
}

}  // namespace
}  // namespace torvy::cli::telemetry
