// The actions service through a real gRPC channel, on a repository of the
// test's own; and its reaction to the file monitor's reports.
#include "torvy/cli/actions/service/service.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "torvy/cli/actions/hooks/git_hooks.h"
#include "torvy/cli/actions/notification_manager.h"
#include "torvy/cli/actions/proto/v1/service.grpc.pb.h"
#include "torvy/cli/actions/run/run_test_util.h"
#include "torvy/cli/actions/service/notification_state.h"
#include "torvy/cli/actions/service/runner.h"
#include "torvy/cli/proto/v1/notification.pb.h"

namespace torvy::cli::actions {
namespace {

namespace fs = std::filesystem;
namespace pb = proto::v1;
namespace cpb = cli::proto::v1;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ReadText;

// The built-in actions are switched off: their commands name this program,
// which in a test is the test executable.
constexpr char kSvConfig[] = R"(actions:
  enabled:
    - beta
    - hook
  disabled:
    - listed
    - torvy-cache-prune
    - torvy-share-with-everyone
    - torvy-single-player-auto-upgrade
    - torvy-single-player-auto-on-upgrade
    - torvy-whoami
  definitions:
    - id: alpha
      run: echo "${1}-${2}"
      display_name: Alpha
      description: joins two arguments
      enabled: true
    - id: beta
      run: echo beta
    - id: gamma
      run: echo gamma
    - id: listed
      run: echo listed
    - id: hook
      run: echo hook
      triggers:
        - git_hooks: [pre-commit]
    - id: docs
      run: echo ${target} >> docs-runs.txt
      enabled: true
      triggers:
        - files: ["*.md", "**/guide.md"]
    - id: notifier
      run: "printf 'notifications:\\n  - id: second\\n    priority: PRIORITY_HIGH\\n'"
      output_type: ACTION_OUTPUT_TYPE_NOTIFICATION_V1
      enabled: true
)";

// Keeps the order of the answer, so that comparisons also check how the service sorted it.
std::vector<std::string> SvIds(
    const google::protobuf::RepeatedPtrField<cpb::Notification>& list) {
  std::vector<std::string> ids;
  for (const auto& notification : list) ids.push_back(notification.id());
  return ids;
}

// Without the built-in actions, whose ids start with "torvy-".
std::vector<std::string> SvOwn(std::vector<std::string> ids) {
  // Leaves out the built-in actions, the default plugin's among them.
  std::erase_if(ids, [](const std::string& id) {
    // git-lfs needs a test of its own because it does not carry the prefix of the other built-in
    // ids.
    return id.starts_with("torvy-") || id == "git-lfs";
  });
  return ids;
}

// Filters without sorting: an expected order in a test is the order the service gave.
std::vector<std::string> SvStrings(
    const google::protobuf::RepeatedPtrField<std::string>& list) {
  return SvOwn({list.begin(), list.end()});
}

// Runs the service behind a real server in the test's process and talks to it through a stub.
// Tests may also reach around gRPC, to service_ for the monitor's reports and to app_ for the
// files.
class ActionsServiceTest : public testing::RepoFixture {
 protected:
  // The service refers to the base fixture's app, so it is stopped here, before the base class is
  // destroyed.
  ~ActionsServiceTest() override { StopServer(); }

  // Can be called again after StopServer() and TearDown() to imitate a restart of the daemon; the
  // service is then built anew with its initial flags.
  void Start(const std::string& config = kSvConfig, bool has_monitor = false) {
    SetUpRepo(config, context::RepoKind::kGit);
    service_ = std::make_unique<Service>(*app_, has_monitor,
                                         [this] { ++keep_alives_; });
    // The process id keeps test processes that run side by side apart, and the counter keeps
    // servers within one process apart: a restart in process 42 goes from a name ending in 42-1 to
    // one ending in 42-2. Abstract sockets leave no file behind.
    static int served = 0;
    const std::string address = fmt::format(
        "unix-abstract:torvy-actions-service-test-{}-{}", ::getpid(), ++served);
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    builder.RegisterService(service_->grpc_service());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = pb::ActionsService::NewStub(
        grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  }

  // The deadline of now cancels calls that are still open, and Shutdown waits for their handlers
  // to return. Those handlers use the service, so it goes last. A second call finds null pointers
  // and does nothing.
  void StopServer() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
    service_.reset();
  }

  // Writes through a manager of its own and not the service's, so the service finds the file when
  // it next reads the directory. The timestamp decides the order of the answers, newest first.
  void Notify(const std::string& id, cpb::Priority priority, int64_t seconds) {
    cpb::Notification notification;
    notification.set_id(id);
    notification.set_priority(priority);
    notification.set_message("message of " + id);
    notification.mutable_full_timestamp()->set_seconds(seconds);
    NotificationManager(app_->paths->notifications_dir).Write(notification);
  }

  // Each call counts as a showing for that client type, so the number and order of calls in a test
  // matter. A failed call is recorded without ending the test.
  std::vector<std::string> Get(cpb::ClientType client,
                               cpb::NotificationPolicy policy) {
    pb::GetNotificationsRequest request;
    request.set_client(client);
    request.set_policy(policy);
    pb::GetNotificationsResponse response;
    grpc::ClientContext call;
    const grpc::Status status =
        stub_->GetNotifications(&call, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return SvIds(response.notifications());
  }

  // Returns the status unchecked, since some tests expect a refusal.
  grpc::Status Run(const std::string& id, std::vector<std::string> args,
                   const std::string& current_path, bool log,
                   pb::RunActionResponse& response) {
    pb::RunActionRequest request;
    request.set_action_id(id);
    for (const std::string& arg : args) request.add_args(arg);
    request.set_current_path(current_path);
    request.set_log(log);
    grpc::ClientContext call;
    return stub_->RunAction(&call, request, &response);
  }

  // Reads the file itself and not the app's context, so it shows what an edit really wrote. An
  // entry is either a plain id or a map that holds it under "name".
  std::vector<std::string> ConfigList(const std::string& key) {
    std::vector<std::string> out;
    const YAML::Node node = YAML::LoadFile(
        (repo_ / ".torvy" / "torvy.yaml").string())["actions"][key];
    for (const auto& entry : node) {
      out.push_back(entry.IsMap() ? entry["name"].as<std::string>()
                                  : entry.as<std::string>());
    }
    return SvOwn(out);
  }

  // The modification time is set to a second past the earlier one, so rewrites in quick succession
  // still differ: a file from time T gets T+1, then T+2. Without this, two writes within the
  // clock's resolution could look like none.
  void Rewrite(const std::string& config) {
    const fs::path file = repo_ / ".torvy" / "torvy.yaml";
    const auto before = fs::last_write_time(file);
    testing::WriteText(file, "version: 0.1\n" + config);
    fs::last_write_time(file, before + std::chrono::seconds(1));
  }

  // Returns the output of git with its trailing newline. An unset key prints nothing and so gives
  // an empty string.
  std::string GitConfig(const std::string& key) {
    const std::string command =
        fmt::format("git -C {} config --get {}", repo_.string(), key);
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[256];
    // Values longer than the buffer arrive in pieces, which the loop joins.
    while (pipe != nullptr && fgets(buffer, sizeof(buffer), pipe) != nullptr) {
      out += buffer;
    }
    if (pipe != nullptr) pclose(pipe);
    return out;
  }

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<pb::ActionsService::Stub> stub_;
  // Atomic because the callback belongs to the service and may be called from a thread other than
  // the test's.
  std::atomic<int> keep_alives_{0};
};

TEST_F(ActionsServiceTest, NotificationsPerClientWithTheBuiltInSleeps) {
  Start();
  Notify("older", cpb::PRIORITY_LOW, 100);
  Notify("newer", cpb::PRIORITY_LOW, 200);
  // The timestamps 200 and 100 put "newer" first although it was written last.
  EXPECT_THAT(Get(cpb::CLIENT_TYPE_CLI, cpb::NOTIFICATION_POLICY_ALL),
              ElementsAre("newer", "older"));
  // The call before counted as a showing, and both low-priority notifications now sleep for this
  // client.
  EXPECT_THAT(Get(cpb::CLIENT_TYPE_CLI, cpb::NOTIFICATION_POLICY_ALL),
              IsEmpty());
  // Sleeps are kept per client type: what the command line has seen is still new to the language
  // server proxy.
  EXPECT_THAT(Get(cpb::CLIENT_TYPE_LSP_PROXY, cpb::NOTIFICATION_POLICY_ALL),
              ElementsAre("newer", "older"));
  // The policy chooses among notifications that are awake, so the other policies do not bring back
  // sleeping ones.
  EXPECT_THAT(Get(cpb::CLIENT_TYPE_LSP_PROXY, cpb::NOTIFICATION_POLICY_LATEST),
              IsEmpty());
  EXPECT_THAT(
      Get(cpb::CLIENT_TYPE_LSP_PROXY, cpb::NOTIFICATION_POLICY_UNSPECIFIED),
      IsEmpty());
  // The shown times survive a restart of the service.
  const fs::path state = app_->paths->repo_cache_dir / kNotificationsStateFile;
  // The service is still running here, so the times are written when notifications are shown and
  // not just at destruction.
  EXPECT_THAT(ReadText(state), HasSubstr("notification_id: newer"));
  // The service goes before the fixture it refers to is torn down.
  StopServer();
  TearDown();
  Start();
  EXPECT_THAT(Get(cpb::CLIENT_TYPE_CLI, cpb::NOTIFICATION_POLICY_ALL),
              IsEmpty());
}

TEST_F(ActionsServiceTest, DeleteRemovesOnlyTheNamedNotification) {
  Start();
  Notify("keep", cpb::PRIORITY_HIGH, 1);
  Notify("drop", cpb::PRIORITY_HIGH, 2);
  // The place that the id "../x" would lead to if it were joined to the directory's path as it
  // stands.
  const fs::path outside =
      app_->paths->notifications_dir.parent_path() / "x.yaml";
  testing::WriteText(outside, "id: x\n");
  // One existing id, one that has no file, one that climbs out of the directory and an empty one.
  // Each is answered with OK, so deleting is not an error when there is nothing to delete.
  for (const char* id : {"drop", "absent", "../x", ""}) {
    SCOPED_TRACE(id);
    pb::DeleteNotificationRequest request;
    request.set_notification_id(id);
    pb::DeleteNotificationResponse response;
    grpc::ClientContext call;
    EXPECT_TRUE(stub_->DeleteNotification(&call, request, &response).ok());
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_THAT(Get(cpb::CLIENT_TYPE_LSP_PROXY, cpb::NOTIFICATION_POLICY_ALL),
              ElementsAre("keep"));
}

TEST_F(ActionsServiceTest, StreamSendsABatchPerChangeAndEndsOnCancel) {
  Start();
  Notify("first", cpb::PRIORITY_HIGH, 1);
  pb::GetNotificationsStreamRequest request;
  // This client type has no built-in sleep for high priority, which is why "first" turns up again
  // in each batch below. With a sleep, it would be missing after the first batch.
  request.set_client(cpb::CLIENT_TYPE_LSP_PROXY);
  request.set_policy(cpb::NOTIFICATION_POLICY_ALL);
  grpc::ClientContext call;
  auto reader = stub_->GetNotificationsStream(&call, request);
  pb::GetNotificationsStreamResponse batch;
  ASSERT_TRUE(reader->Read(&batch));
  EXPECT_THAT(SvIds(batch.notifications()), ElementsAre("first"));

  // An action's notification output is written through the service's
  // notification files and wakes the stream.
  pb::RunActionResponse ran;
  // The log flag matters: it is what gives the run a logger tied to the service's notification
  // manager, whose listeners wake the stream.
  ASSERT_TRUE(Run("notifier", {}, repo_.string(), true, ran).ok());
  ASSERT_TRUE(reader->Read(&batch));
  // A batch is the whole selection and not the difference from the batch before.
  EXPECT_THAT(SvIds(batch.notifications()), ElementsAre("second", "first"));

  pb::DeleteNotificationRequest drop;
  drop.set_notification_id("second");
  pb::DeleteNotificationResponse dropped;
  grpc::ClientContext drop_call;
  // A deletion wakes the stream too, and the next batch simply lacks the entry.
  ASSERT_TRUE(stub_->DeleteNotification(&drop_call, drop, &dropped).ok());
  ASSERT_TRUE(reader->Read(&batch));
  EXPECT_THAT(SvIds(batch.notifications()), ElementsAre("first"));

  call.TryCancel();
  // Batches still under way are read off first, as Finish expects the stream to be drained.
  while (reader->Read(&batch)) {
  }
  // The client sees its own cancellation here, although the handler itself returns OK.
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // Without a deadline, shutting down waits for every handler: the stream's
  // handler noticed the cancellation and returned.
  server_->Shutdown();
}

TEST_F(ActionsServiceTest, StreamOfAnEmptyDirectoryStartsWithAnEmptyBatch) {
  Start();
  pb::GetNotificationsStreamRequest request;
  request.set_client(cpb::CLIENT_TYPE_CLI);
  request.set_policy(cpb::NOTIFICATION_POLICY_ALL);
  grpc::ClientContext call;
  auto reader = stub_->GetNotificationsStream(&call, request);
  pb::GetNotificationsStreamResponse batch;
  // The first batch is sent even without notifications, so a client gets an answer at once and
  // need not wait for a change.
  ASSERT_TRUE(reader->Read(&batch));
  EXPECT_THAT(SvIds(batch.notifications()), IsEmpty());
  // Stopping the service ends the stream.
  service_->Stop();
  // Blocks until the handler next wakes, which takes about a second at most, as stopping does not
  // notify it.
  EXPECT_FALSE(reader->Read(&batch));
  // A stream ended by the service finishes with OK, unlike one that the client cancelled.
  EXPECT_TRUE(reader->Finish().ok());
}

TEST_F(ActionsServiceTest, RunActionRefusals) {
  Start();
  // Two refusals over the action and two over the path. The path cases use an enabled action,
  // since the id is checked first and would otherwise hide the path's error.
  const struct {
    const char* id;
    const char* path;
    const char* error;
  } cases[] = {
      {"beta-not", "/", "Action 'beta-not' is not defined."},
      {"gamma", "/", "Action 'gamma' is not enabled."},
      {"alpha", "",
       "AbsolutePath can not be constructed with a relative path: "},
      {"alpha", "relative/dir",
       "AbsolutePath can not be constructed with a relative path: "
       "relative/dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    pb::RunActionResponse response;
    const grpc::Status status = Run(c.id, {}, c.path, true, response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    const std::string& message = status.error_message();
    // User errors reach the client word for word; these are told apart by how the message starts.
    if (message.starts_with("Action '")) {
      EXPECT_EQ(message, c.error);
    } else {
      // A client's mistake, not the user's: reported as an internal error
      // whose report file holds the cause.
      const std::string marker = "reference file: ";
      const size_t at = message.find(marker);
      ASSERT_NE(at, std::string::npos) << message;
      // Cuts out the path between the marker and the last closing parenthesis. With the marker at
      // 20 and its length of 16, the path starts at 36; a parenthesis at 40 leaves 40 - 20 - 16 =
      // 4 characters.
      const std::string report = message.substr(
          at + marker.size(), message.rfind(')') - at - marker.size());
      EXPECT_THAT(ReadText(report), HasSubstr(c.error));
    }
  }
  // Nothing ran, so nothing was logged.
  EXPECT_FALSE(fs::exists(app_->paths->actions_dir / "alpha"));
}

TEST_F(ActionsServiceTest, RunActionPassesArgumentsAsTokensAndLogs) {
  Start();
  pb::RunActionResponse response;
  // The second argument contains a space and must stay one value: ${2} becomes "two words" as a
  // whole.
  grpc::Status status =
      Run("alpha", {"one", "two words"}, repo_.string(), true, response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.action_log().action_id(), "alpha");
  EXPECT_EQ(response.action_log().result().exit_code(), 0);
  EXPECT_EQ(response.action_log().result().out(), "one-two words\n");
  EXPECT_EQ(response.action_log().trigger(), "manual");
  ASSERT_TRUE(response.has_action_log_path());
  EXPECT_THAT(ReadText(response.action_log_path()), HasSubstr("one-two words"));

  pb::RunActionResponse unlogged;
  status = Run("alpha", {"x"}, repo_.string(), false, unlogged);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // With one argument there is no second value, and ${2} comes out empty instead of failing the
  // run.
  EXPECT_EQ(unlogged.action_log().result().out(), "x-\n");
  // Without a log no file is written, yet the result is still returned in the response.
  EXPECT_FALSE(unlogged.has_action_log_path());
}

TEST_F(ActionsServiceTest, ListSortsEnabledAndDisabled) {
  Start();
  pb::ListResponse response;
  grpc::ClientContext call;
  ASSERT_TRUE(stub_->List(&call, pb::ListRequest(), &response).ok());
  std::vector<std::string> enabled;
  for (const auto& info : response.enabled())
    enabled.push_back(info.action_id());
  std::vector<std::string> disabled;
  for (const auto& info : response.disabled())
    disabled.push_back(info.action_id());
  // docs, alpha and notifier are on by their definitions, beta and hook by the list. The answer
  // does not tell the two ways apart.
  EXPECT_THAT(SvOwn(enabled),
              ElementsAre("alpha", "beta", "docs", "hook", "notifier"));
  EXPECT_THAT(SvOwn(disabled), ElementsAre("gamma", "listed"));
  // Checked on the unfiltered list, so the built-in ids have to be in their sorted places too.
  EXPECT_TRUE(std::is_sorted(disabled.begin(), disabled.end()));
  // Index 0 is alpha even with the built-in actions present, as it sorts before "git-lfs" and
  // before ids that start with "torvy-".
  EXPECT_EQ(response.enabled(0).display_name(), "Alpha");
  EXPECT_EQ(response.enabled(0).description(), "joins two arguments");
}

TEST_F(ActionsServiceTest, EnableSortsOutTheIdsAndEditsTheFile) {
  Start();
  pb::EnableRequest request;
  // One unknown id, one from the disabled list, one that is on and one that is off by its
  // definition only, given unsorted so that the sorting shows.
  for (const char* id : {"nope", "listed", "beta", "gamma"})
    request.add_action_id(id);
  pb::EnableResponse response;
  grpc::ClientContext call;
  const grpc::Status status = stub_->Enable(&call, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // Both kinds of disabled action are enabled, whether or not there was a list entry to remove.
  EXPECT_THAT(SvStrings(response.enabled_action()),
              ElementsAre("gamma", "listed"));
  EXPECT_THAT(SvStrings(response.error().already_enabled_action()),
              ElementsAre("beta"));
  EXPECT_THAT(SvStrings(response.error().undefined_action()),
              ElementsAre("nope"));
  // New entries go first.
  EXPECT_THAT(ConfigList("enabled"),
              ElementsAre("gamma", "listed", "beta", "hook"));
  // "listed" was the only entry that the helper does not filter out, so its removal leaves nothing
  // here.
  EXPECT_THAT(ConfigList("disabled"), IsEmpty());
  // The edited file loads.
  EXPECT_TRUE(app_->GetTorvyContext()->definitions().actions.enabled().contains(
      "listed"));

  // Refusals only: still OK, with the record present and the file loadable.
  pb::EnableRequest again;
  // Enabled by the first request, so this id is now refused and there is nothing left to edit.
  again.add_action_id("listed");
  pb::EnableResponse refused;
  grpc::ClientContext again_call;
  ASSERT_TRUE(stub_->Enable(&again_call, again, &refused).ok());
  EXPECT_TRUE(refused.has_error());
  EXPECT_THAT(SvStrings(refused.error().already_enabled_action()),
              ElementsAre("listed"));
  EXPECT_NO_THROW(app_->GetTorvyContext(true));
}

TEST_F(ActionsServiceTest, DisableWithAndWithoutDisableAnyway) {
  Start();
  const struct {
    std::vector<std::string> ids;
    bool anyway;
    std::vector<std::string> disabled;
    std::vector<std::string> already;
    std::vector<std::string> undefined;
  } cases[] = {
      {{"beta", "listed", "gamma", "nope"},
       false,
       {"beta"},
       {"gamma", "listed"},
       {"nope"}},
      // gamma is off by its definition only: disable_anyway lists it.
      {{"gamma", "listed"}, true, {"gamma"}, {"listed"}, {}},
      // A name that no definition has is never written: it would break the
      // configuration.
      {{"nope"}, true, {}, {}, {"nope"}},
  };
  // The cases share one repository and run in order, so each one starts from the file that the
  // case before left behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids.front());
    // The file was edited by the previous case; the context is fetched again before the next
    // request looks its ids up.
    app_->GetTorvyContext(true);
    pb::DisableRequest request;
    for (const std::string& id : c.ids) request.add_action_id(id);
    request.set_disable_anyway(c.anyway);
    pb::DisableResponse response;
    grpc::ClientContext call;
    const grpc::Status status = stub_->Disable(&call, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // Compared as whole vectors, so an empty expectation also proves that the list is empty.
    EXPECT_EQ(SvStrings(response.disabled_action()), c.disabled);
    EXPECT_EQ(SvStrings(response.error().already_disabled_action()), c.already);
    EXPECT_EQ(SvStrings(response.error().undefined_action()), c.undefined);
  }
  // beta left this list in the first case; hook was never named.
  EXPECT_THAT(ConfigList("enabled"), ElementsAre("hook"));
  // New entries go in front: the first case turns listed into beta, listed, and the second puts
  // gamma before both.
  EXPECT_THAT(ConfigList("disabled"), ElementsAre("gamma", "beta", "listed"));
  EXPECT_NO_THROW(app_->GetTorvyContext(true));
}

TEST_F(ActionsServiceTest, AnEditThatCannotBeMadeFailsAndKeepsTheFile) {
  // A flow-style list over several lines is not edited.
  Start(R"(actions:
  enabled: [
    alpha]
  disabled:
    - torvy-cache-prune
    - torvy-share-with-everyone
    - torvy-single-player-auto-upgrade
    - torvy-single-player-auto-on-upgrade
    - torvy-whoami
  definitions:
    - id: alpha
      run: echo alpha
    - id: gamma
      run: echo gamma
)");
  // Taken before the request so that the whole text can be compared afterwards.
  const std::string before = ReadText(repo_ / ".torvy" / "torvy.yaml");
  pb::EnableRequest request;
  // gamma is defined but off, so the request passes the sorting of ids and fails in the edit
  // itself, which would have to add to the multi-line list.
  request.add_action_id("gamma");
  pb::EnableResponse response;
  grpc::ClientContext call;
  const grpc::Status status = stub_->Enable(&call, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(),
            "Failed to update .torvy/torvy.yaml with enabled actions: gamma");
  // The failed attempt leaves the text unchanged to the last character.
  EXPECT_EQ(ReadText(repo_ / ".torvy" / "torvy.yaml"), before);
}

TEST_F(ActionsServiceTest, EmptyIdListsAreRefused) {
  Start();
  pb::EnableResponse enabled;
  grpc::ClientContext enable_call;
  grpc::Status status =
      stub_->Enable(&enable_call, pb::EnableRequest(), &enabled);
  // The empty request is refused before the configuration is looked at, and the user error's text
  // arrives as the status message.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(),
            "Must specify at least one action id to enable.");
  pb::DisableResponse disabled;
  grpc::ClientContext disable_call;
  status = stub_->Disable(&disable_call, pb::DisableRequest(), &disabled);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(),
            "Must specify at least one action id to disable.");
}

TEST_F(ActionsServiceTest, FileTriggersRunOncePerActionWithAllItsPaths) {
  Start(kSvConfig, /*has_monitor=*/true);
  // Two of the three paths match "*.md" and none matches the guide pattern, so docs runs once and
  // ${target} expands to both matches in the order reported.
  service_->OnChanged({"README.md", "src/a.cc", "NOTES.md"}, {}, false);
  EXPECT_EQ(ReadText(repo_ / "docs-runs.txt"), "README.md NOTES.md\n");
  // Counted per report and not per path: two matching files still give one call.
  EXPECT_EQ(keep_alives_.load(), 1);
  // A run per action name: one file under two patterns of one definition.
  service_->OnChanged({"guide.md"}, {}, false);
  EXPECT_EQ(ReadText(repo_ / "docs-runs.txt"),
            "README.md NOTES.md\nguide.md\nguide.md\n");
  // Deleted paths and unmatched paths start nothing and keep nothing alive.
  service_->OnChanged({"src/b.cc"}, {"OLD.md"}, false);
  EXPECT_EQ(ReadText(repo_ / "docs-runs.txt"),
            "README.md NOTES.md\nguide.md\nguide.md\n");
  // One call from each of the first two reports and none from the third.
  EXPECT_EQ(keep_alives_.load(), 2);
}

TEST_F(ActionsServiceTest, WithoutTheMonitorNothingRunsOnChanges) {
  Start(kSvConfig, /*has_monitor=*/false);
  EXPECT_EQ(service_->runner(), nullptr);
  // Returns before the triggers are looked at, as there is no runner to give them to.
  service_->OnChanged({"README.md"}, {}, false);
  EXPECT_FALSE(fs::exists(repo_ / "docs-runs.txt"));
}

TEST_F(ActionsServiceTest, ConfigurationChangesRefreshManagedHooksOnce) {
  // Setting the variable is enough to switch off the build check during the sync.
  env_.Set("TORVY_SKIP_GITHOOK_BUILD_CHECK", "");
  // Pins a version, so that the later text with 2.0.0 counts as a version change.
  const std::string base = std::string("cli:\n  version: 1.0.0\n") + kSvConfig;
  Start(base, /*has_monitor=*/true);
  const std::string slow_notes =
      "notifications:\n  sleep:\n    lsp_proxy:\n      high: 1h\n";

  // Hooks not taken over yet stay the user's: taking them over is for the
  // commands that say so.
  Rewrite(base + "# touched\n");
  // This first followed change uses up the pending sync although the hooks are not managed. The
  // restart below is needed to get a service whose sync is pending again.
  service_->OnChanged({}, {}, true);
  EXPECT_EQ(GitConfig("core.hooksPath"), "");

  // Taken over; the hook's link goes missing.
  StopServer();
  TearDown();
  Start(base, /*has_monitor=*/true);
  // Takes the hooks over as a user's command would, which the service does not do by itself.
  ASSERT_EQ(SyncGitHooks(*app_, /*quiet=*/true, /*check_build=*/false),
            GitHooksSyncResult::kNowManaging);
  std::string hooks_dir = GitConfig("core.hooksPath");
  ASSERT_FALSE(hooks_dir.empty());
  hooks_dir.pop_back();  // the newline
  const fs::path link = fs::path(hooks_dir) / "pre-commit";
  ASSERT_TRUE(fs::is_symlink(link));
  // The missing link is the probe: it is back if a sync has run and stays away if not.
  fs::remove(link);

  // A changed program version: nothing at all, not even the file triggers.
  Rewrite(std::string("cli:\n  version: 2.0.0\n") + kSvConfig + slow_notes);
  // Dropped before the hooks, the sleep settings and the triggers, so the sync remains pending for
  // the next report.
  service_->OnChanged({"README.md"}, {}, true);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(repo_ / "docs-runs.txt"));

  // The first change that counts refreshes the hooks, though the actions
  // are as before, and runs the file triggers.
  Rewrite(base + slow_notes);
  // The version is 1.0.0 again, equal to the one the service kept, so this report is followed and
  // the pending sync runs.
  service_->OnChanged({"README.md"}, {}, true);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadText(repo_ / "docs-runs.txt"), "README.md\n");
  // ... and took the new sleep settings: high priority sleeps an hour now.
  Notify("n", cpb::PRIORITY_HIGH, 5);
  // The first showing starts the hour's sleep. Under the built-in settings a high-priority
  // notification would come back in the second call as well.
  EXPECT_THAT(Get(cpb::CLIENT_TYPE_LSP_PROXY, cpb::NOTIFICATION_POLICY_ALL),
              ElementsAre("n"));
  EXPECT_THAT(Get(cpb::CLIENT_TYPE_LSP_PROXY, cpb::NOTIFICATION_POLICY_ALL),
              IsEmpty());

  // A second change with the same actions leaves the hooks alone.
  fs::remove(link);
  Rewrite(base + slow_notes + "# touched\n");
  service_->OnChanged({}, {}, true);
  EXPECT_FALSE(fs::is_symlink(link));
}

TEST_F(ActionsServiceTest, ActionsChangeRebuildsTheRunnerQueue) {
  Start(kSvConfig, /*has_monitor=*/true);
  ASSERT_NE(service_->runner(), nullptr);
  // None of the configured actions has a schedule, so the queue starts empty.
  EXPECT_EQ(service_->runner()->queue()->size(), 0u);
  // The text can simply be appended because the definitions are the last list of the configuration
  // and the new entry has their indentation.
  Rewrite(std::string(kSvConfig) + R"(    - id: ticker
      run: echo tick
      enabled: true
      triggers:
        - schedule: 1h
)");
  // Holding the old queue keeps its memory in use, so the new queue cannot get the same address
  // and the comparison below means something.
  const std::shared_ptr<ActionQueue> before = service_->runner()->queue();
  service_->OnChanged({}, {}, true);
  EXPECT_NE(service_->runner()->queue(), before);
  // The loop may take the new item at once; an hour later it is back.
  EXPECT_EQ(service_->runner()->queue()->size(), 1u);
}

TEST_F(ActionsServiceTest, BrokenSleepSettingsLeaveTheBuiltInOnes) {
  // The configuration does not load; the service starts on the built-in
  // configuration all the same.
  Start(std::string(kSvConfig) +
        "notifications:\n  sleep:\n    cli:\n      low: soon\n");
  // Low priority for the command line is the very setting that is broken, so the two calls below
  // show the built-in sleep at work in its place.
  Notify("low", cpb::PRIORITY_LOW, 1);
  EXPECT_THAT(Get(cpb::CLIENT_TYPE_CLI, cpb::NOTIFICATION_POLICY_ALL),
              ElementsAre("low"));
  EXPECT_THAT(Get(cpb::CLIENT_TYPE_CLI, cpb::NOTIFICATION_POLICY_ALL),
              IsEmpty());
}

}  // namespace
}  // namespace torvy::cli::actions
