#include "torvy/cli/clients/check_usage.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "torvy/base/feature_flags.h"
#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/clients/edge_client.h"
#include "torvy/cli/clients/edge_testing.h"

namespace torvy::cli::clients {
namespace {

using ::testing::ElementsAre;
using testing::FakeAuth;
using testing::FakeEdgeServer;
using testing::FakeFlags;
using ::testing::HasSubstr;
using ::testing::Pair;
namespace edge = services::edge::proto::v1;

repo::proto::v1::Repo MakeRepo(const char* host, const char* owner,
                               const char* name) {
  repo::proto::v1::Repo repo;
  repo.set_host(host);
  repo.set_owner(owner);
  repo.set_name(name);
  return repo;
}

TEST(ShouldTrackCheckUsageTest, NeedsRepositoryFlagAndAFinishedRun) {
  const struct {
    const char* name;
    repo::proto::v1::Repo repo;
    bool has_flags;
    bool flag;
    bool finished;
    bool expected;
  } cases[] = {
      {"all there", MakeRepo("github.com", "acme", "app"), true, true, true,
       true},
      {"no host", MakeRepo("", "acme", "app"), true, true, true, false},
      {"no owner", MakeRepo("github.com", "", "app"), true, true, true, false},
      {"no name", MakeRepo("github.com", "acme", ""), true, true, true, false},
      {"no flag client", MakeRepo("github.com", "acme", "app"), false, true,
       true, false},
      {"flag off", MakeRepo("github.com", "acme", "app"), true, false, true,
       false},
      {"no finished run", MakeRepo("github.com", "acme", "app"), true, true,
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture log;
    FakeFlags flags;
    flags.value = c.flag;
    EXPECT_EQ(ShouldTrackCheckUsage(c.repo, c.has_flags ? &flags : nullptr,
                                    c.finished),
              c.expected);
    if (c.has_flags && !c.repo.name().empty() && !c.repo.host().empty() &&
        !c.repo.owner().empty()) {
      EXPECT_THAT(flags.asked,
                  ElementsAre(Pair("enableCliUsageTracking2", false)));
    }
    if (!c.has_flags) {
      EXPECT_THAT(log.text(), HasSubstr("LD client failed initialization"));
    }
  }
}

class SendCheckUsageEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.started());
    auth_.address = backend_.address();
    request_.mutable_repo()->set_host("github.com");
    request_.mutable_repo()->set_owner("acme");
    request_.mutable_repo()->set_name("app");
    request_.mutable_event()->mutable_check_usage_id()->set_value(
        "0b7f3f3e-2b0a-4c9e-8f41-6b4f1b1f2a10");
    request_.mutable_event()->set_client("cli");
    request_.mutable_event()->set_file_count(12);
    request_.mutable_event()->set_cache_hit_count(3);
    spdlog::set_level(spdlog::level::trace);
  }
  void TearDown() override { spdlog::set_level(spdlog::level::info); }

  FakeEdgeServer backend_;
  FakeAuth auth_;
  edge::TrackCheckUsageEventRequest request_;
  base::LogCapture log_;
};

TEST_F(SendCheckUsageEventTest, EventReachesTheBackendWithADeadline) {
  EdgeClient client(auth_);
  const auto before = std::chrono::system_clock::now();
  EXPECT_TRUE(SendCheckUsageEvent(client, request_));
  ASSERT_EQ(backend_.service.usage_requests.size(), 1u);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
      backend_.service.usage_requests[0], request_));
  EXPECT_THAT(backend_.service.calls["TrackCheckUsageEvent"],
              ElementsAre(ElementsAre(Pair("x-source", "cli"),
                                      Pair("x-token", "old-access"))));
  ASSERT_EQ(backend_.service.deadlines.size(), 1u);
  EXPECT_GT(backend_.service.deadlines[0], before + std::chrono::seconds(9));
  EXPECT_LE(backend_.service.deadlines[0],
            std::chrono::system_clock::now() + std::chrono::seconds(11));
  EXPECT_THAT(log_.text(), HasSubstr("TrackCheckUsageEvent call:\n"));
  EXPECT_THAT(log_.text(), HasSubstr("file_count: 12"));
  EXPECT_THAT(log_.text(),
              HasSubstr("TrackCheckUsageEvent upload ok: true with code: ok"));
}

TEST_F(SendCheckUsageEventTest, FailuresAreLoggedNotThrown) {
  backend_.service.scripts["TrackCheckUsageEvent"] = {
      grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "expired"),
      grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no")};
  EdgeClient client(auth_);
  EXPECT_FALSE(SendCheckUsageEvent(client, request_));
  EXPECT_EQ(backend_.service.usage_requests.size(), 2u);
  EXPECT_EQ(backend_.service.refresh_calls.size(), 1u);
  EXPECT_THAT(log_.text(), HasSubstr("TrackCheckUsageEvent upload ok: false "
                                     "with code: permission_denied"));
}

}  // namespace
}  // namespace torvy::cli::clients
