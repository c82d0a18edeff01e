/*
 * Feeds scripted stream responses to the event readers and compares the JSON they put on the
 * outbound channel with the expected messages. The file watcher and notification readers run on a
 * second thread; those tests request the shutdown, join the thread and drain the channel last. The
 * scan and upgrade readers return once their stream has ended, so they are called directly and
 * their return values, counters and exceptions are checked as well.
 */
#include "torvy/cli/lsp/proxy/event_streams.h"

#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "torvy/cli/actions/proto/v1/service.pb.h"
#include "torvy/cli/files/proto/v1/service.pb.h"
#include "torvy/cli/lint/proto/v1/service.pb.h"
#include "torvy/cli/lsp/proxy/proxy_test_util.h"
#include "torvy/cli/upgrade/proto/v1/service.pb.h"

namespace torvy::cli::lsp {
namespace {

using json = nlohmann::json;
using testing::ContextFixture;
using testing::ScriptedReader;
namespace files_pb = files::proto::v1;
namespace actions_pb = actions::proto::v1;

// Takes what is queued at this moment: the zero timeout makes the first empty Receive end the
// loop. A message sent later would be missed, so callers drain after the reader has returned or
// its thread was joined.
std::vector<json> EventsDrain(Channel<MessagePtr>& channel) {
  std::vector<json> messages;
  while (auto message = channel.Receive(std::chrono::seconds(0))) {
    messages.push_back(**message);
  }
  return messages;
}

TEST(FileWatcherEventsTest, EveryMessageBecomesANotificationUntilShutdown) {
  ContextFixture fixture;
  files_pb::WatchFilesResponse changed;
  changed.add_modified("src/a.py");
  changed.add_modified("dir with space/b.sh");
  changed.add_deleted("gone.txt");
  files_pb::WatchFilesResponse config;
  config.set_config_updated(true);
  ScriptedReader<files_pb::WatchFilesResponse> reader({changed, config},
                                                      grpc::Status::OK);
  // Declared outside the thread because the lambda captures it by reference; like the fixture and
  // the reader, it must live until the join.
  grpc::ClientContext call;
  std::atomic<bool> returned{false};
  std::thread watcher([&] {
    HandleFileWatcherEvents(*fixture.context, call, reader);
    returned = true;
  });
  // The stream has ended, but the reader waits for the shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned);
  fixture.context->RequestShutdown();
  // The join comes before the drain, so nothing can still be adding messages while they are
  // counted.
  watcher.join();
  EXPECT_TRUE(reader.finished());

  const std::vector<json> sent =
      EventsDrain(fixture.context->outbound_messages);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (json{{"jsonrpc", "2.0"},
                           {"method", "$torvy/publishFileWatcherEvent"},
                           {"params",
                            {{"modified", {"src/a.py", "dir with space/b.sh"}},
                             {"deleted", {"gone.txt"}}}}}));
  // The response that carries just the config flag still becomes a notification, and its path
  // lists are empty arrays rather than missing keys.
  EXPECT_EQ(sent[1]["params"],
            (json{{"modified", json::array()}, {"deleted", json::array()}}));
  // The same response also raises the config event. The zero timeout demands that it is already
  // there once the reader has returned.
  EXPECT_TRUE(
      fixture.context->config_updated_event.Receive(std::chrono::seconds(0)));
}

TEST(ActionNotificationsTest, KeepsOnlyTheFieldsThatAreSet) {
  actions_pb::GetNotificationsStreamResponse batch;
  auto* full = batch.add_notifications();
  full->set_id("news");
  full->set_title("Title");
  full->set_message("fresh news");
  full->set_rendered("**fresh**");
  full->set_icon("bell");
  // The expected JSON below has no key for the expiration: it is set here to show that it is not
  // passed on to the editor.
  full->set_expiration(5);
  auto* command = full->add_commands();
  command->set_title("Open");
  command->set_run("torvy open");
  command->add_run_from("/repo");
  // Scalar fields left unset, such as the id and the icon, must be absent from the JSON and not
  // appear as empty strings. A repeated field has no unset state, so the empty command still
  // yields "runFrom" with an empty array.
  auto* bare = batch.add_notifications();
  bare->set_message("no title");
  bare->add_commands();
  EXPECT_EQ(NotificationsParams(batch),
            (json{{"notifications",
                   {{{"id", "news"},
                     {"title", "Title"},
                     {"message", "fresh news"},
                     {"rendered", "**fresh**"},
                     {"icon", "bell"},
                     {"commands",
                      {{{"title", "Open"},
                        {"run", "torvy open"},
                        {"runFrom", {"/repo"}}}}}},
                    {{"message", "no title"},
                     {"commands", {{{"runFrom", json::array()}}}}}}}}));
  EXPECT_EQ(NotificationsParams({}), (json{{"notifications", json::array()}}));
}

TEST(ActionNotificationsTest, BatchesReachTheEditorOnceItIsReady) {
  ContextFixture fixture;
  fixture.context->SetHandlersReady();
  actions_pb::GetNotificationsStreamResponse batch;
  batch.add_notifications()->set_id("n1");
  ScriptedReader<actions_pb::GetNotificationsStreamResponse> reader(
      {batch, {}}, grpc::Status::OK);
  grpc::ClientContext call;
  std::thread watcher([&] { HandleActions(*fixture.context, call, reader); });
  // Shutdown is requested after both messages are queued. Requested earlier, it could overtake the
  // reader and leave fewer messages to check.
  while (fixture.context->outbound_messages.size() < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fixture.context->RequestShutdown();
  watcher.join();
  const std::vector<json> sent =
      EventsDrain(fixture.context->outbound_messages);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["method"], "$torvy/publishNotification");
  EXPECT_EQ(sent[0]["params"]["notifications"][0]["id"], "n1");
  // The second response holds no notifications and is published all the same, with an empty list.
  EXPECT_EQ(sent[1]["params"], (json{{"notifications", json::array()}}));
}

// Builds one scan message from issue counts. The plain and the fixable counts are disjoint and add
// up: security 1 and security_fixable 1 give two security issues, one of them with a patch.
lint::proto::v1::LintResponse ScanResponse(uint64_t finished, uint64_t total,
                                           int security, int security_fixable,
                                           int quality, int quality_fixable,
                                           int unformatted) {
  lint::proto::v1::LintResponse response;
  response.mutable_status()->set_finished(finished);
  response.mutable_status()->set_total(total);
  auto* state = response.mutable_incremental_landing_state();
  auto add = [&](int count, bool is_security, bool fixable) {
    for (int i = 0; i < count; ++i) {
      auto* issue = state->add_issues();
      issue->set_is_security(is_security);
      // One default-valued option is enough, since the tests depend on whether an issue has
      // options and not on their content.
      if (fixable) issue->add_autofix_options();
    }
  };
  add(security, true, false);
  add(security_fixable, true, true);
  add(quality, false, false);
  add(quality_fixable, false, true);
  for (int i = 0; i < unformatted; ++i) state->add_unformatted_files();
  return response;
}

// Job numbers and issue numbers behave differently: finished and total jobs are taken from the
// latest status, while issues and unformatted files are summed over the stream.
TEST(ScanProgressTest, EachMessageSendsTheRunningTotals) {
  Channel<MessagePtr> outbound("outbound_messages", 16);
  ScanCounters counters;
  // A message with a status but no landing state must move the job numbers and leave the issue
  // counts as they were.
  lint::proto::v1::LintResponse without_state;
  without_state.mutable_status()->set_finished(3);
  without_state.mutable_status()->set_total(9);
  ScriptedReader<lint::proto::v1::LintResponse> reader(
      {ScanResponse(1, 9, 1, 1, 2, 1, 1), without_state,
       ScanResponse(9, 9, 0, 1, 0, 2, 2)},
      grpc::Status::OK);
  grpc::ClientContext call;
  auto [status, last] = ReadScanProgress(counters, outbound, call, reader);
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(last.status().finished(), 9u);
  EXPECT_EQ(counters.finished_jobs, 9u);
  // One fixable quality issue from the first message plus two from the third. The progress
  // notification has no key for this number, so it is checked on the counters.
  EXPECT_EQ(counters.other_issues_with_autofix, 3u);

  const std::vector<json> sent = EventsDrain(outbound);
  ASSERT_EQ(sent.size(), 3u);
  const auto progress = [](int total, int finished, int unformatted,
                           int security, int security_fixable, int quality) {
    return json{{"totalJobs", total},
                {"finishedJobs", finished},
                {"unformattedFiles", unformatted},
                {"securityIssues", security},
                {"securityIssuesWithPatchAvailable", security_fixable},
                {"codeQualityIssues", quality}};
  };
  EXPECT_EQ(sent[0]["method"], "$torvy/repoScanProgress");
  EXPECT_EQ(sent[0]["params"]["progress"], progress(9, 1, 1, 2, 1, 3));
  // Finished jobs go from 1 to 3; the other values repeat the first message.
  EXPECT_EQ(sent[1]["params"]["progress"], progress(9, 3, 1, 2, 1, 3));
  // Sums of the first and third messages: unformatted 1 + 2 = 3, security 2 + 1 = 3, with patch 1
  // + 1 = 2, quality 3 + 2 = 5. Finished is the latest 9, not 1 + 3 + 9.
  EXPECT_EQ(sent[2]["params"]["progress"], progress(9, 9, 3, 3, 2, 5));
}

TEST(AvailableUpgradesReaderTest, KeepsTheLastMessageAndThrowsOnFailure) {
  upgrade::proto::v1::GetAvailableUpgradesResponse first;
  first.mutable_status()->set_finished(1);
  // The second message has no duration. If the reader merged messages instead of replacing them,
  // the 40 would survive and the comparisons with `second` would fail.
  first.set_duration_ms(40);
  upgrade::proto::v1::GetAvailableUpgradesResponse second;
  second.mutable_status()->set_finished(2);
  second.mutable_result();
  {
    ScriptedReader<upgrade::proto::v1::GetAvailableUpgradesResponse> reader(
        {first, second}, grpc::Status::OK);
    upgrade::proto::v1::GetAvailableUpgradesResponse response;
    grpc::ClientContext call;
    auto [status, copy] = ReadAvailableUpgrades(response, call, reader);
    EXPECT_TRUE(status.ok());
    // The last message arrives twice, in the returned pair and in the caller's `response`, and
    // both must match it.
    EXPECT_EQ(copy.DebugString(), second.DebugString());
    EXPECT_EQ(response.DebugString(), second.DebugString());
  }
  // One message is read before the stream fails, so the exception must come from the final status
  // and not from an empty stream.
  ScriptedReader<upgrade::proto::v1::GetAvailableUpgradesResponse> failing(
      {first}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "daemon gone"));
  upgrade::proto::v1::GetAvailableUpgradesResponse response;
  grpc::ClientContext call;
  EXPECT_THROW(ReadAvailableUpgrades(response, call, failing),
               std::runtime_error);
}

}  // namespace
}  // namespace torvy::cli::lsp
