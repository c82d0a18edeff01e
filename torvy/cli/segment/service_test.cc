/*
 * Tests the client on two levels. The fixture's tests replace the network with a sender that
 * stores messages in a vector, then examine the endpoint and JSON that SegmentRequest() makes of
 * them. The sender tests run the real queue against a local HTTP server and check order, headers,
 * failure handling and shutdown. They rely on the SegmentAPI destructor, which ends the inner
 * scope, to finish the queue before the server's requests are counted. One further test pins the
 * time stamp format.
 */
#include "torvy/cli/segment/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "torvy/base/net/test_http_server.h"
#include "torvy/base/version/log_capture_test_util.h"

namespace torvy::cli::segment {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

// Keeps what the client queues.
class RecordingSender final : public SendInterface {
 public:
  // SegmentAPI takes ownership of the sender, so the messages are kept in a vector owned by the
  // test. That vector must outlive the client.
  explicit RecordingSender(std::vector<proto::v1::Message>& sent)
      : sent_(sent) {}
  void Enqueue(const proto::v1::Message& message) override {
    sent_.push_back(message);
  }

 private:
  std::vector<proto::v1::Message>& sent_;
};

proto::v1::Context TestContext() {
  proto::v1::Context context;
  context.mutable_app()->set_name("cli");
  context.mutable_app()->set_version("1.2.3");
  context.mutable_app()->set_build("prod");
  context.mutable_device()->set_type("x86_64");
  context.mutable_os()->set_name("Linux");
  return context;
}

// The body with its time stamp replaced by "T".
std::string Body(const proto::v1::Message& message) {
  // The time stamp differs on each run and would defeat a comparison of the whole body.
  std::string body = SegmentRequest(message).second;
  RE2::GlobalReplace(&body, R"("timestamp":"[^"]*")", R"("timestamp":"T")");
  return body;
}

class SegmentApiTest : public ::testing::Test {
 protected:
  // Returned as a prvalue: SegmentAPI holds a mutex and cannot be moved, so this depends on
  // guaranteed copy elision. The release defaults to kProd and not to that of the running build,
  // because a test build would drop the tracks.
  SegmentAPI Api(base::ReleaseType release = base::ReleaseType::kProd) {
    return SegmentAPI(std::make_unique<RecordingSender>(sent_), "anon",
                      std::nullopt, TestContext(), release);
  }
  std::vector<proto::v1::Message> sent_;
};

TEST_F(SegmentApiTest, TrackBodyIsCompactWithSortedMembers) {
  SegmentAPI api = Api();
  api.SetCommonProperty("command", "config hide");
  // Queues sent_[0] and binds the user, which is why the track in sent_[1] ends with "userId".
  api.IdentifyUser("user-1", {});
  // "command" collides with the common property on purpose: the expected body shows "config hide",
  // not "mine". The double 0.0 is expected as plain 0.
  api.Track("config hide", {{"command", std::string("mine")},
                            {"exit_code", 0.0},
                            {"flags", std::vector<std::string>{"a", "b"}},
                            {"ok", true}});
  ASSERT_THAT(sent_, SizeIs(2));
  EXPECT_EQ(SegmentRequest(sent_[1]).first, "/track");
  EXPECT_EQ(Body(sent_[1]),
            R"({"anonymousId":"anon","context":{"app":{"build":"prod",)"
            R"("name":"cli","version":"1.2.3"},"device":{"type":"x86_64"},)"
            R"("os":{"name":"Linux"}},"event":"config hide","properties":)"
            R"({"command":"config hide","exit_code":0,"flags":["a","b"],)"
            R"("ok":true},"timestamp":"T","userId":"user-1"})");
  // An identify without traits carries no "traits".
  EXPECT_EQ(SegmentRequest(sent_[0]).first, "/identify");
  EXPECT_THAT(Body(sent_[0]), Not(HasSubstr("traits")));
}

TEST_F(SegmentApiTest, IdentifySetsAndClearsTheUser) {
  SegmentAPI api = Api();
  api.IdentifyUser("user-1", {{"email", std::string("a@b")}});
  api.Track("one", {});
  api.IdentifyAnonymous("anon-2", {{"name", std::string("Ann")}});
  api.Track("two", {});
  // Two identifies and two tracks alternate: the first pair belongs to user-1, the second pair to
  // anon-2 without a user.
  ASSERT_THAT(sent_, SizeIs(4));
  EXPECT_THAT(Body(sent_[0]), HasSubstr(R"("traits":{"email":"a@b"})"));
  EXPECT_THAT(Body(sent_[0]), HasSubstr(R"("userId":"user-1")"));
  EXPECT_THAT(Body(sent_[1]), HasSubstr(R"("userId":"user-1")"));
  EXPECT_THAT(Body(sent_[2]), Not(HasSubstr("userId")));
  EXPECT_THAT(Body(sent_[3]), Not(HasSubstr("userId")));
  EXPECT_THAT(Body(sent_[3]), HasSubstr(R"("anonymousId":"anon-2")"));
  EXPECT_EQ(api.AnonymousId(), "anon-2");
}

TEST_F(SegmentApiTest, TestBuildsSendIdentifiesButNoTracks) {
  SegmentAPI api = Api(base::ReleaseType::kTest);
  api.Track("one", {});
  api.IdentifyAnonymous("anon", {});
  // The track was dropped, so the single message left is the identify.
  ASSERT_THAT(sent_, SizeIs(1));
  EXPECT_TRUE(sent_[0].has_identify());
}

TEST(SegmentTimestampTest, WholeSecondsCarryNoFraction) {
  const auto second =
      std::chrono::system_clock::time_point(std::chrono::seconds(1709647629));
  // 1709647629 seconds after the epoch is 14:07:09 UTC on 5 March 2024. A fraction appears only
  // when it is not zero, and then with six digits, so 42 microseconds become ".000042".
  EXPECT_EQ(analytics::FormatTimestamp(second), "2024-03-05T14:07:09");
  EXPECT_EQ(analytics::FormatTimestamp(second + std::chrono::microseconds(42)),
            "2024-03-05T14:07:09.000042");
}

TEST(SegmentSenderTest, PostsEachMessageInOrderAndSurvivesAFailure) {
  net::testing::TestHttpServer server;
  // The first post is answered with 500 and the next with 200, so the test shows that a failure
  // neither stops the queue nor loses later messages.
  server.Script("/v1/track",
                {{.status = 500, .body = "overloaded"}, {.status = 200}});
  // Declared outside the inner scope so that it still captures what is logged while the client is
  // being destroyed.
  base::LogCapture log;
  spdlog::default_logger()->set_level(spdlog::level::debug);
  {
    // A drain long enough for ten requests on a loaded machine.
    SegmentAPI api(std::make_unique<SegmentSender>("KEY123", server.Url("/v1"),
                                                   std::chrono::seconds(30)),
                   "anon", std::nullopt, TestContext(),
                   base::ReleaseType::kProd);
    for (int i = 0; i < 10; ++i) api.Track(fmt::format("event {}", i), {});
  }
  // The destructor waited for all ten.
  const auto requests = server.requests();
  ASSERT_THAT(requests, SizeIs(10));
  // Posts are made one after another, so the arrival order must equal the order of the Track()
  // calls.
  for (int i = 0; i < 10; ++i) {
    EXPECT_THAT(requests[i].body, HasSubstr(fmt::format("event {}", i)));
  }
  EXPECT_EQ(requests[0].headers.at("authorization"),
            SegmentAuthorization("KEY123"));
  // The literal pins the encoding itself; the check above compares the header with the same
  // function that produced it.
  EXPECT_EQ(SegmentAuthorization("KEY123"), "Basic S0VZMTIzOg==");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.at("accept"), "text/plain");
  EXPECT_THAT(log.text(),
              HasSubstr("Segment send failure. SegmentAPI failed on post. "
                        "overloaded"));
}

TEST(SegmentSenderTest, AServiceThatNeverAnswersDoesNotHoldUpTheEnd) {
  net::testing::TestHttpServer server;
  // The reply is delayed by five minutes, so the first post is still unanswered when the client is
  // destroyed with the default drain time.
  server.Serve("/v1/track", {.delay = std::chrono::minutes(5)});
  {
    SegmentAPI api(std::make_unique<SegmentSender>("KEY", server.Url("/v1")),
                   "anon", std::nullopt, TestContext(),
                   base::ReleaseType::kProd);
    for (int i = 0; i < 5; ++i) api.Track("stuck", {});
    // The first request is in flight when the end comes.
    for (int i = 0; i < 1000 && server.request_count() == 0; ++i) {
      // Polls for up to 1000 times 10 ms, about ten seconds. Without the wait the client could be
      // destroyed before the first post reached the server, and the count below could be 0.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The request in flight was left alone and the rest were dropped.
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace torvy::cli::segment
