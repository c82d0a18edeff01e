#include "torvy/cli/mixpanel/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "torvy/base/net/test_http_server.h"
#include "torvy/base/version/log_capture_test_util.h"

namespace torvy::cli::mixpanel {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;

class RecordingSender final : public SendInterface {
 public:
  explicit RecordingSender(std::vector<proto::v1::Message>& sent)
      : sent_(sent) {}
  void Enqueue(const proto::v1::Message& message) override {
    sent_.push_back(message);
  }

 private:
  std::vector<proto::v1::Message>& sent_;
};

// The JSON array inside a form body "data=...".
nlohmann::json FormData(std::string_view body) {
  EXPECT_TRUE(body.starts_with("data="));
  body.remove_prefix(5);
  std::string decoded;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '%') {
      decoded += static_cast<char>(
          std::stoi(std::string(body.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      decoded += body[i];
    }
  }
  return nlohmann::json::parse(decoded);
}

class MixpanelApiTest : public ::testing::Test {
 protected:
  MixpanelAPI Api(base::ReleaseType release = base::ReleaseType::kProd) {
    return MixpanelAPI(std::make_unique<RecordingSender>(sent_), "tok", "anon",
                       release);
  }
  std::vector<proto::v1::Message> sent_;
};

TEST_F(MixpanelApiTest, ItsOwnPropertiesWinOverTheCallers) {
  MixpanelAPI api = Api();
  api.SetSuperProperty("release", "1.2.3");
  api.Track("config hide", {{"time", std::string("mine")},
                            {"token", std::string("mine")},
                            {"distinct_id", std::string("mine")},
                            {"release", std::string("mine")},
                            {"text", std::string("a&b=c+d%20e")}});
  ASSERT_THAT(sent_, SizeIs(1));
  const auto [path, body] = MixpanelRequest(sent_[0], false);
  EXPECT_EQ(path, "/track");
  // '&', '+', '=' and '%' cannot end or change the field.
  EXPECT_EQ(body.find_first_of("&+ ", 5), std::string::npos) << body;
  const nlohmann::json data = FormData(body);
  ASSERT_EQ(data.size(), 1u);
  const nlohmann::json& properties = data[0]["properties"];
  EXPECT_EQ(data[0]["event"], "config hide");
  EXPECT_EQ(properties["text"], "a&b=c+d%20e");
  EXPECT_EQ(properties["token"], "tok");
  EXPECT_EQ(properties["distinct_id"], "anon");
  EXPECT_EQ(properties["release"], "1.2.3");
  EXPECT_NE(properties["time"], "mine");
}

TEST_F(MixpanelApiTest, IdentifyMovesTheProfileAndAnnouncesANewId) {
  MixpanelAPI api = Api();
  api.Profile().Set("$email", "ann@example.com");
  api.Identify("anon");  // unchanged: only the profile
  api.Identify("derived-1");
  ASSERT_THAT(sent_, SizeIs(3));
  EXPECT_TRUE(sent_[0].has_person());
  EXPECT_EQ(MixpanelRequest(sent_[0], false).second.substr(0, 5), "data=");
  EXPECT_EQ(FormData(MixpanelRequest(sent_[0], false).second).dump(),
            R"([{"$distinct_id":"anon","$set":{"$email":"ann@example.com"},)"
            R"("token":"tok"}])");
  ASSERT_TRUE(sent_[1].has_event());
  const nlohmann::json identify =
      FormData(MixpanelRequest(sent_[1], false).second)[0];
  EXPECT_EQ(identify["event"], "$identify");
  EXPECT_EQ(identify["properties"]["distinct_id"], "derived-1");
  EXPECT_EQ(identify["properties"]["$anon_distinct_id"], "anon");
  EXPECT_EQ(MixpanelRequest(sent_[2], false).first, "/engage");
  EXPECT_EQ(api.DistinctId(), "derived-1");

  api.Track("later", {});
  EXPECT_EQ(FormData(MixpanelRequest(sent_[3], false)
                         .second)[0]["properties"]["distinct_id"],
            "derived-1");
}

TEST_F(MixpanelApiTest, TestBuildsSendProfilesButNoEvents) {
  MixpanelAPI api = Api(base::ReleaseType::kTest);
  api.Track("one", {});
  api.Profile().Send();
  ASSERT_THAT(sent_, SizeIs(1));
  EXPECT_TRUE(sent_[0].has_person());
}

TEST(MixpanelVerboseTest, AnswersThatReportAFailure) {
  struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"status": 1})", ""},
      {R"({"status": 0, "error": "bad token"})", "Mixpanel failure: bad token"},
      {"<html>", "Could not parse error results. Entire response:<html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string error;
    try {
      ReadVerboseAnswer(c.body);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
  proto::v1::Message message;
  message.mutable_event()->set_event("x");
  EXPECT_TRUE(MixpanelRequest(message, true).second.ends_with("&verbose=1"));
  EXPECT_THROW(MixpanelRequest(proto::v1::Message(), false),
               std::runtime_error);
}

TEST(MixpanelSenderTest, PostsFormsInOrderAndLogsFailures) {
  net::testing::TestHttpServer server;
  server.Script("/track", {{.status = 200, .body = R"({"status": 0,
                                                      "error": "nope"})"},
                           {.status = 200, .body = R"({"status": 1})"}});
  server.Serve("/engage", {.status = 500, .body = "down"});
  base::LogCapture log;
  {
    MixpanelAPI api(std::make_unique<MixpanelSender>(true, server.Url(""),
                                                     std::chrono::seconds(30)),
                    "tok", "anon", base::ReleaseType::kProd);
    api.Track("first", {});
    api.Profile().Send();
    api.Track("second", {});
  }
  const auto requests = server.requests();
  ASSERT_THAT(requests, SizeIs(3));
  EXPECT_EQ(requests[0].path, "/track");
  EXPECT_EQ(requests[1].path, "/engage");
  EXPECT_THAT(requests[2].body, HasSubstr("second"));
  EXPECT_EQ(requests[0].headers.at("content-type"),
            "application/x-www-form-urlencoded");
  EXPECT_FALSE(requests[0].headers.contains("authorization"));
  EXPECT_THAT(log.text(),
              HasSubstr("Mixpanel send failure. Mixpanel failure: nope"));
  EXPECT_THAT(log.text(),
              HasSubstr("Mixpanel send failure. MixpanelAPI failed on post. "
                        "down"));
}

}  // namespace
}  // namespace torvy::cli::mixpanel
