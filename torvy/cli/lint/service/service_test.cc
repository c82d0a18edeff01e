// The service frame and sessions through a real gRPC channel: identifiers,
// the wrappers' log lines and status mapping, Start's progress stream and
// its failures, End, pausing, cancelling files and the idle count.
#include "torvy/cli/lint/service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/definition/client_options.h"
#include "torvy/cli/lint/service/service_impl.h"
#include "torvy/cli/lint/service/service_testing.h"

namespace torvy::cli::lint::testing {
namespace {

using source_control::testing::LogCapture;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Makes every session with upload options wait `delay` while it is built.
class SlowUploadTarget {
 public:
  explicit SlowUploadTarget(std::chrono::milliseconds delay) {
    SetCheckRunTargetMaker([delay, this](const UploadOptions&,
                                         context::AppContext&,
                                         source_control::SourceControl&) {
      std::this_thread::sleep_for(delay);
      ++built;
      if (fail) throw base::UserException("the backend is down");
      return CheckRunTarget{};
    });
  }
  ~SlowUploadTarget() { SetCheckRunTargetMaker({}); }
  std::atomic<int> built = 0;
  bool fail = false;
};

pb::StartRequest WithUpload() {
  pb::StartRequest request;
  request.mutable_upload_options()->set_api_token("secret-token");
  return request;
}

class ServiceFrameTest : public LintServiceTest {
 protected:
  ServiceFrameTest() {
    Write("run.sh", "#!/bin/sh\necho hi\n");
    Commit("first");
  }

  grpc::Status Apply(uint64_t sid) {
    pb::ApplyRequest request;
    request.set_session_id(sid);
    pb::ApplyResponse response;
    return Call(&pb::LintService::Stub::Apply, request, &response);
  }
};

TEST_F(ServiceFrameTest, IdentifiersCountFromOneAndEndedSessionsAreUnknown) {
  StartService();
  LogCapture log;
  EXPECT_EQ(OpenSession(), 1u);
  EXPECT_EQ(OpenSession(), 2u);

  struct Case {
    uint64_t sid;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {0, grpc::StatusCode::INVALID_ARGUMENT, "Invalid session ID"},
      {7, grpc::StatusCode::INVALID_ARGUMENT, "Invalid session ID"},
      // A body's own status passes through.
      {2, grpc::StatusCode::FAILED_PRECONDITION, "No current result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sid);
    grpc::Status status = Apply(c.sid);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
  // A user error out of a body reaches the client as INTERNAL with its own
  // text.
  pb::RestoreFilesRequest restore;
  restore.set_session_id(2);
  pb::RestoreFilesResponse restored;
  grpc::Status status =
      Call(&pb::LintService::Stub::RestoreFiles, restore, &restored);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(),
            "No backups were created in this lint session. Nothing to restore "
            "from");
  EXPECT_TRUE(EndSession(2).ok());
  EXPECT_EQ(Apply(2).error_message(), "Invalid session ID");
  // Ending an unknown session is no error.
  EXPECT_TRUE(EndSession(99).ok());

  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("[user-agent=service-test/1 sid=0] RX:"));
  EXPECT_THAT(text, HasSubstr("[user-agent=service-test/1 sid=7] TX:"));
  EXPECT_THAT(text,
              HasSubstr("Apply(grpc::ServerContext*, const "
                        "torvy::cli::lint::proto::v1::ApplyRequest*, "
                        "torvy::cli::lint::proto::v1::ApplyResponse*) "
                        "status=INVALID_ARGUMENT err='Invalid session ID'"));
  EXPECT_THAT(text, HasSubstr("status=FAILED_PRECONDITION err='No current "
                              "result'"));
  EXPECT_THAT(text, HasSubstr("status=INTERNAL err='No backups were created"));
  EXPECT_THAT(text, HasSubstr("[user-agent=service-test/1 sid=n/a] TX:"));
  EXPECT_THAT(text, HasSubstr("lint session ended sid=99"));
  EXPECT_THAT(text, HasSubstr("lint session created sid=1 with the following "
                              "options:\n"));
}

TEST_F(ServiceFrameTest, MissingUserAgentLogsAnEmptyOne) {
  StartService();
  LogCapture log;
  grpc::ClientContext context;
  pb::DiscardRequest request;
  request.set_session_id(3);
  pb::DiscardResponse response;
  stub_->Discard(&context, request, &response);
  EXPECT_THAT(log.text(), HasSubstr("[user-agent= sid=3] RX:"));
}

TEST_F(ServiceFrameTest, StartStreamsProgressWhileTheSessionIsBuilt) {
  SlowUploadTarget slow(std::chrono::milliseconds(900));
  StartService();
  LogCapture log;
  StreamResult<pb::StartResponse> started = StartSession(WithUpload());
  ASSERT_TRUE(started.status.ok()) << started.status.error_message();
  // At most 200 ms between messages while the session is being built.
  ASSERT_GE(started.messages.size(), 4u);
  for (size_t i = 0; i + 1 < started.messages.size(); ++i) {
    EXPECT_EQ(started.messages[i].session_id(), 0u);
  }
  EXPECT_EQ(started.messages.back().session_id(), 1u);
  // The logged request keeps the token to itself.
  EXPECT_THAT(log.text(), AllOf(HasSubstr("upload_options"),
                                Not(HasSubstr("secret-token"))));
}

TEST_F(ServiceFrameTest, FailedStartRegistersNothing) {
  SlowUploadTarget slow(std::chrono::milliseconds(0));
  slow.fail = true;
  StartService();
  StreamResult<pb::StartResponse> started = StartSession(WithUpload());
  EXPECT_EQ(started.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(started.status.error_message(), "the backend is down");
  EXPECT_EQ(service_->ActiveSessionCount(std::chrono::hours(1)), 0u);
  // Its canceller went with it.
  pb::CancelFilesRequest cancel;
  cancel.set_session_id(1);
  pb::CancelFilesResponse cancelled;
  EXPECT_EQ(Call(&pb::LintService::Stub::CancelFiles, cancel, &cancelled)
                .error_message(),
            "Invalid session ID");

  struct Case {
    std::string name;
    std::function<void(pb::StartRequest&)> set;
    std::string message;
  } cases[] = {
      {"type",
       [](pb::StartRequest& r) {
         r.set_session_type(static_cast<pb::SessionType>(7));
       },
       "'7' is not a valid session type"},
      {"scope",
       [](pb::StartRequest& r) {
         r.set_scope(static_cast<pb::SessionScope>(3));
       },
       "'3' is not a valid session scope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::StartRequest request;
    c.set(request);
    started = StartSession(request);
    EXPECT_EQ(started.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(started.status.error_message(), c.message);
    EXPECT_TRUE(started.messages.empty());
  }
  EXPECT_EQ(service_->ActiveSessionCount(std::chrono::hours(1)), 0u);
  // Identifiers are taken before the request is checked.
  EXPECT_EQ(OpenSession(), 4u);
}

TEST_F(ServiceFrameTest, CancelledStartEndsTheSessionItBuilt) {
  SlowUploadTarget slow(std::chrono::milliseconds(700));
  StartService();
  LogCapture log;
  grpc::ClientContext context;
  auto reader = stub_->Start(&context, WithUpload());
  pb::StartResponse response;
  ASSERT_TRUE(reader->Read(&response));
  context.TryCancel();
  while (reader->Read(&response)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  StopService();  // waits for the call to finish on the server
  EXPECT_EQ(slow.built, 1);
  EXPECT_THAT(log.text(),
              HasSubstr("status=CANCELLED err='Deadline exceeeded or Client "
                        "cancelled'"));
  EXPECT_THAT(log.text(), HasSubstr("lint session created sid=1"));
}

TEST_F(ServiceFrameTest, CancelledStartLeavesNoSessionBehind) {
  SlowUploadTarget slow(std::chrono::milliseconds(500));
  StartService();
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::milliseconds(250));
    auto reader = stub_->Start(&context, WithUpload());
    pb::StartResponse response;
    while (reader->Read(&response)) {
    }
    EXPECT_EQ(reader->Finish().error_code(),
              grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  // The server side finishes once the worker has; then the session is gone.
  for (int i = 0; i < 100 && slow.built == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(service_->ActiveSessionCount(std::chrono::hours(1)), 0u);
  EXPECT_EQ(Apply(1).error_message(), "Invalid session ID");
}

TEST_F(ServiceFrameTest, PauseIsRememberedWithoutAMonitor) {
  StartService();
  pb::GetPausedBackgroundLintingResponse paused;
  ASSERT_TRUE(Call(&pb::LintService::Stub::GetPausedBackgroundLinting,
                   pb::GetPausedBackgroundLintingRequest(), &paused)
                  .ok());
  EXPECT_FALSE(paused.is_paused());
  for (bool value : {true, false, true}) {
    pb::SetPausedBackgroundLintingRequest set;
    set.set_is_paused(value);
    pb::SetPausedBackgroundLintingResponse done;
    ASSERT_TRUE(
        Call(&pb::LintService::Stub::SetPausedBackgroundLinting, set, &done)
            .ok());
    ASSERT_TRUE(Call(&pb::LintService::Stub::GetPausedBackgroundLinting,
                     pb::GetPausedBackgroundLintingRequest(), &paused)
                    .ok());
    EXPECT_EQ(paused.is_paused(), value);
  }
}

TEST_F(ServiceFrameTest, CancelFilesNeedsALiveSession) {
  StartService();
  const uint64_t sid = OpenSession();
  pb::CancelFilesRequest request;
  request.set_session_id(sid);
  pb::CancelFilesResponse response;
  EXPECT_TRUE(
      Call(&pb::LintService::Stub::CancelFiles, request, &response).ok());
  request.add_files("run.sh");
  EXPECT_TRUE(
      Call(&pb::LintService::Stub::CancelFiles, request, &response).ok());
  request.add_files("../outside.sh");
  grpc::Status status =
      Call(&pb::LintService::Stub::CancelFiles, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(status.error_message(), HasSubstr("Internal Error"));
  ASSERT_TRUE(EndSession(sid).ok());
  request.clear_files();
  EXPECT_EQ(Call(&pb::LintService::Stub::CancelFiles, request, &response)
                .error_message(),
            "Invalid session ID");
}

// A killed client never ends its session; after an idle period without a
// call it no longer keeps the daemon up.
TEST_F(ServiceFrameTest, IdleSessionsStopCountingAfterTheIdleTimeout) {
  StartService();
  OpenSession();
  OpenSession();
  EXPECT_EQ(service_->ActiveSessionCount(std::chrono::hours(1)), 2u);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(service_->ActiveSessionCount(std::chrono::milliseconds(800)), 0u);
  // A call names the session again.
  Apply(2);
  EXPECT_EQ(service_->ActiveSessionCount(std::chrono::milliseconds(800)), 1u);
}

TEST(SessionOptionsFromRequestTest, FillsTheOptionsAsTheRequestAsks) {
  pb::StartRequest request;
  EXPECT_TRUE(internal::SessionOptionsFromRequest(request).working_tree);
  EXPECT_EQ(internal::SessionOptionsFromRequest(request).upstream, "");

  struct Case {
    std::string name;
    std::function<void(pb::StartRequest&)> set;
    bool working_tree;
  } cases[] = {
      {"index", [](pb::StartRequest& r) { r.set_index(true); }, false},
      {"index file", [](pb::StartRequest& r) { r.set_index_file("i"); }, false},
      {"commit", [](pb::StartRequest& r) { r.set_commit_ref("HEAD~1"); },
       false},
      {"upstream", [](pb::StartRequest& r) { r.set_upstream("main"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::StartRequest changed;
    c.set(changed);
    EXPECT_EQ(internal::SessionOptionsFromRequest(changed).working_tree,
              c.working_tree);
  }

  request.set_session_type(pb::SESSION_TYPE_LSP);
  request.set_client_id("editor");
  request.set_num_jobs(3);
  request.add_path_ignores("vendor/**");
  for (auto [name, value] : {std::pair{"A", "first"}, std::pair{"B", "b"},
                             std::pair{"A", "second"}}) {
    pb::StartRequest::EnvironmentVariable* variable =
        request.add_environment_variables();
    variable->set_name(name);
    variable->set_value(value);
  }
  SessionOptions options = internal::SessionOptionsFromRequest(request);
  EXPECT_EQ(options.session_type, SessionType::kLsp);
  EXPECT_EQ(options.client_id, "editor");
  EXPECT_EQ(options.num_jobs, 3u);
  EXPECT_EQ(options.path_ignores, std::vector<std::string>{"vendor/**"});
  ASSERT_TRUE(options.environment);
  EXPECT_EQ(options.environment->entries(),
            (std::vector<std::string>{"A=first", "B=b"}));

  // The logged text names the variables, never their values.
  const std::string text = internal::StartRequestLogText(request);
  EXPECT_THAT(text, HasSubstr("name: \"A\""));
  EXPECT_THAT(text, Not(HasSubstr("first")));
  EXPECT_THAT(text, Not(HasSubstr("second")));
}

// Each job is a thread of the daemon: whatever a client asks for (the
// editor's proxy passes its --jobs on as given), a session gets no more.
TEST(SessionOptionsFromRequestTest, BoundsTheJobCount) {
  for (const auto& [asked, got] : {std::pair<uint32_t, uint32_t>{1, 1},
                                   {kMaxJobs, kMaxJobs},
                                   {kMaxJobs + 1, kMaxJobs},
                                   {100000, kMaxJobs},
                                   {4294967295U, kMaxJobs}}) {
    pb::StartRequest request;
    request.set_num_jobs(asked);
    EXPECT_EQ(internal::SessionOptionsFromRequest(request).num_jobs, got)
        << asked;
  }
}

// Which requests may reuse a run, and what makes two requests the same.
TEST(MemoKeyOfTest, OnlyWhatChangesTheOutcomeTellsRequestsApart) {
  pb::StartRequest base;
  base.set_cache_enabled(true);
  auto add = [](pb::StartRequest& r, const char* name, const char* value) {
    pb::StartRequest::EnvironmentVariable* variable =
        r.add_environment_variables();
    variable->set_name(name);
    variable->set_value(value);
  };
  add(base, "PATH", "/usr/bin");
  add(base, "_", "/usr/bin/torvy");
  const std::optional<std::string> key = internal::MemoKeyOf(base);
  ASSERT_TRUE(key.has_value());

  struct Case {
    std::string name;
    std::function<void(pb::StartRequest&)> change;
    // nullopt: no key; true: the same key; false: another key.
    std::optional<bool> same;
  } cases[] = {
      {"client id", [](pb::StartRequest& r) { r.set_client_id("x"); }, true},
      {"job count", [](pb::StartRequest& r) { r.set_num_jobs(7); }, true},
      {"the shell's last command",
       [](pb::StartRequest& r) {
         r.mutable_environment_variables(1)->set_value("/usr/bin/taskset");
       },
       true},
      {"the shell's last directory",
       [](pb::StartRequest& r) {
         pb::StartRequest::EnvironmentVariable* variable =
             r.add_environment_variables();
         variable->set_name("OLDPWD");
         variable->set_value("/tmp");
       },
       true},
      {"an environment value",
       [](pb::StartRequest& r) {
         r.mutable_environment_variables(0)->set_value("/opt/bin");
       },
       false},
      {"a filter", [](pb::StartRequest& r) { r.set_filter("flake8"); }, false},
      {"the upstream", [](pb::StartRequest& r) { r.set_upstream("main"); },
       false},
      {"no cache", [](pb::StartRequest& r) { r.set_cache_enabled(false); },
       std::nullopt},
      {"a commit", [](pb::StartRequest& r) { r.set_commit_ref("HEAD"); },
       std::nullopt},
      {"the index", [](pb::StartRequest& r) { r.set_index(true); },
       std::nullopt},
      {"sampled", [](pb::StartRequest& r) { r.set_sample_size(5); },
       std::nullopt},
      {"an upload", [](pb::StartRequest& r) { r.mutable_upload_options(); },
       std::nullopt},
      {"a factories dump",
       [](pb::StartRequest& r) { r.set_dump_factories_path("f"); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::StartRequest changed = base;
    c.change(changed);
    const std::optional<std::string> other = internal::MemoKeyOf(changed);
    if (!c.same.has_value()) {
      EXPECT_FALSE(other.has_value());
      continue;
    }
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(*other == *key, *c.same);
  }
}

TEST_F(ServiceFrameTest, SessionsOfOneClientShareAPool) {
  StartService();
  auto& impl =
      static_cast<internal::LintServiceImpl&>(*service_->grpc_service());
  SessionOptions editor;
  editor.client_id = "editor";
  editor.num_jobs = 2;
  SessionOptions again = editor;
  again.num_jobs = 5;
  SessionOptions other;
  other.client_id = "cli";
  SessionOptions none;
  EXPECT_EQ(impl.GetThreadPool(editor), impl.GetThreadPool(again));
  EXPECT_NE(impl.GetThreadPool(editor), impl.GetThreadPool(other));
  EXPECT_NE(impl.GetThreadPool(none), impl.GetThreadPool(none));
}

}  // namespace
}  // namespace torvy::cli::lint::testing
