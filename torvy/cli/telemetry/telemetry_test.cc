#include "torvy/cli/telemetry/telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "torvy/cli/config/proto/v1/torvy.pb.h"

namespace torvy::cli::telemetry {
namespace {

using config::proto::v1::TorvyConfig;

constexpr char kDefaultUrl[] = "https://github.com/torvy-io/plugins";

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
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PluginRefOf(c.config), c.expected);
  }
}

// Records what each service's sender receives.
struct Recorded {
  std::vector<base::TelemetryMode> modes;
  std::vector<nlohmann::json> messages;
};

class RecordingSender : public Sender {
 public:
  explicit RecordingSender(Recorded* recorded) : recorded_(recorded) {}
  void Send(nlohmann::json message) override {
    recorded_->messages.push_back(std::move(message));
  }

 private:
  Recorded* recorded_;
};

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TORVY_MIXPANEL");
    ::unsetenv("TORVY_SEGMENT");
    ::unsetenv("TORVY_TELEMETRY");
  }
  void TearDown() override { SetUp(); }

  std::unique_ptr<Telemetry> Make(TelemetrySetup setup) {
    return std::make_unique<Telemetry>(
        std::move(setup), [this](base::TelemetryMode mode) {
          recorded_.modes.push_back(mode);
          return std::make_unique<RecordingSender>(&recorded_);
        });
  }

  Recorded recorded_;
};

TEST_F(TelemetryTest, EnvironmentChoosesEachServiceMode) {
  ::setenv("TORVY_TELEMETRY", "OFF", 1);
  ::setenv("TORVY_SEGMENT", "DEV", 1);
  auto telemetry = Make({.anonymous_id = "anon", .telemetry_enabled = true});
  EXPECT_EQ(telemetry->product_mode(), base::TelemetryMode::OFF);
  EXPECT_EQ(telemetry->event_mode(), base::TelemetryMode::DEV);
}

TEST_F(TelemetryTest, DisabledTelemetryWithoutVariablesIsOff) {
  auto telemetry = Make({.anonymous_id = "anon", .telemetry_enabled = false});
  EXPECT_EQ(telemetry->product_mode(), base::TelemetryMode::OFF);
  EXPECT_EQ(telemetry->event_mode(), base::TelemetryMode::OFF);
}

TEST_F(TelemetryTest, CommonPropertyReplacesGivenOneInEventMessageOnly) {
  auto telemetry = Make({.client_kind = "kClient", .anonymous_id = "anon"});
  const Properties properties = {{"client_kind", std::string("mine")},
                                 {"exit_code", std::string("1")},
                                 {"flags", std::vector<bool>{true, false}}};
  telemetry->TrackProduct("config hide", properties);
  nlohmann::json track = telemetry->TrackEvent("config hide", properties,
                                               base::ReleaseType::kProd);
  ASSERT_EQ(recorded_.messages.size(), 2u);
  EXPECT_EQ(recorded_.messages[0]["properties"]["client_kind"], "mine");
  EXPECT_EQ(track["properties"]["client_kind"], "kClient");
  EXPECT_EQ(track["properties"]["exit_code"], "1");
  EXPECT_EQ(track["properties"]["flags"], nlohmann::json({true, false}));
  EXPECT_EQ(track["anonymous_id"], "anon");
  EXPECT_FALSE(track.contains("user_id"));
  EXPECT_EQ(telemetry->event_messages_sent(), 1);
}

TEST_F(TelemetryTest, TestBuildQueuesNoEventMessage) {
  auto telemetry = Make({.anonymous_id = "anon", .user_id = "u1"});
  nlohmann::json track =
      telemetry->TrackEvent("x", {}, base::ReleaseType::kTest);
  EXPECT_EQ(track["user_id"], "u1");
  EXPECT_TRUE(recorded_.messages.empty());
  EXPECT_EQ(telemetry->event_messages_sent(), 0);
  EXPECT_EQ(telemetry->distinct_id(), "u1");
}

TEST_F(TelemetryTest, SecretsInPropertiesAreMasked) {
  auto telemetry = Make({.anonymous_id = "anon"});
  nlohmann::json track = telemetry->TrackEvent(
      "torvy-internal-error", {{"error", std::string("login --token abc123")}},
      base::ReleaseType::kProd);
  EXPECT_THAT(track["properties"]["error"].get<std::string>(),
              ::testing::Not(::testing::HasSubstr("abc123")));
}

}  // namespace
}  // namespace torvy::cli::telemetry
