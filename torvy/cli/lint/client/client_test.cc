// The lint client against a recording lint service of the test's own on an
// abstract unix socket: what each operation sends, what it makes of the
// answers, and how it starts and ends its session.
#include "torvy/cli/lint/client/client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/client/client_stub.h"
#include "torvy/cli/lint/proto/v1/service.grpc.pb.h"

// Runs a real client against an in-process gRPC server, so requests and answers cross a real
// channel. A fixture test sets `options_` and the scripted fields of `service_`, builds a client,
// calls it, and then compares the returned values and the recorded requests. Handlers run on
// gRPC's threads and share the records under one mutex; tests touch those fields mostly without
// it, which works because the calls they made have already returned. The order matters: options
// and a scripted start status must be in place before the client is built, since its constructor
// already sends `Start`.
extern char** environ;

namespace torvy::cli::lint {
namespace {

namespace pb = proto::v1;

// Records every request with the user agent it came with, and answers from
// scripted values.
class RecordingService final : public pb::LintService::Service {
 public:
  // One entry per request, in order of arrival. For Apply and for pausing, `method` holds more
  // than the bare method name: "Apply 0" includes the index, and "Pause" or "Resume" the flag, so
  // a plain string comparison checks the argument too.
  struct Call {
    std::string method;
    std::string agent;  // "<none>" when the entry is missing
  };

  // Streams two messages on success: a progress message without a session id, then one with it. A
  // client that took its id from the first message would end up with 0 instead of 4242.
  grpc::Status Start(grpc::ServerContext* context,
                     const pb::StartRequest* request,
                     grpc::ServerWriter<pb::StartResponse>* writer) override {
    Record("Start", context);
    std::lock_guard lock(mutex_);
    // Copied before the status check, so a refused start leaves its request behind as well. The
    // copy is needed because gRPC owns `request` only for the length of the call.
    start_ = *request;
    if (!start_status_.ok()) return start_status_;
    pb::StartResponse progress;
    progress.mutable_status()->set_total(2);
    writer->Write(progress);
    pb::StartResponse last;
    last.set_session_id(kSession);
    writer->Write(last);
    return grpc::Status::OK;
  }

  grpc::Status End(grpc::ServerContext* context, const pb::EndRequest* request,
                   pb::EndResponse*) override {
    Record("End", context);
    std::lock_guard lock(mutex_);
    ends_.push_back(*request);
    return grpc::Status::OK;
  }

  // Stores the request even when it then fails with `queue_status_`. The 7 is unrelated to the
  // number of paths sent, so a test that sees 7 knows the count came from the answer and was not
  // computed by the client.
  grpc::Status Queue(grpc::ServerContext* context,
                     const pb::QueueRequest* request,
                     pb::QueueResponse* response) override {
    Record("Queue", context);
    std::lock_guard lock(mutex_);
    queues_.push_back(*request);
    if (!queue_status_.ok()) return queue_status_;
    response->set_num_files(7);
    return grpc::Status::OK;
  }

  // Two linters on purpose: "shellcheck" with two file types and "yamllint" with none, which
  // checks that a linter without counts is still listed.
  grpc::Status CheckList(grpc::ServerContext* context,
                         const pb::CheckListRequest*,
                         pb::CheckListResponse* response) override {
    Record("CheckList", context);
    auto* shellcheck = response->add_linters();
    shellcheck->set_name("shellcheck");
    auto* bash = shellcheck->add_file_type_counts();
    bash->set_name("bash");
    bash->set_num_files(3);
    auto* sh = shellcheck->add_file_type_counts();
    sh->set_name("shell");
    sh->set_num_files(2);
    response->add_linters()->set_name("yamllint");
    return grpc::Status::OK;
  }

  grpc::Status Lint(grpc::ServerContext* context,
                    const pb::LintRequest* request,
                    grpc::ServerWriter<pb::LintResponse>* writer) override {
    Record("Lint", context);
    {
      // The lock covers just the assignment and is released before the stream is written, so a
      // slow reader can't hold up other handlers or a test that wants the mutex.
      std::lock_guard lock(mutex_);
      lint_session_ = request->session_id();
    }
    pb::LintResponse response;
    response.set_duration_ms(5);
    writer->Write(response);
    return grpc::Status::OK;
  }

  // Looks at the front prompt without removing it; only Apply and Discard pop. Asking twice gives
  // the same prompt, and a caller that loops without deciding would never reach the end. With an
  // empty queue the `prompt` field stays unset, which is how the client learns that nothing is
  // waiting.
  grpc::Status GetCurrentDiagnostic(
      grpc::ServerContext* context, const pb::GetCurrentDiagnosticRequest*,
      pb::GetCurrentDiagnosticResponse* response) override {
    Record("GetCurrentDiagnostic", context);
    std::lock_guard lock(mutex_);
    if (!prompts_.empty()) *response->mutable_prompt() = prompts_.front();
    return grpc::Status::OK;
  }

  // The index is recorded but not checked against the prompt's autofixes; whatever it is, the
  // decision settles the whole prompt and the next one moves to the front.
  grpc::Status Apply(grpc::ServerContext* context,
                     const pb::ApplyRequest* request,
                     pb::ApplyResponse*) override {
    Record("Apply " + std::to_string(request->index()), context);
    std::lock_guard lock(mutex_);
    if (!prompts_.empty()) prompts_.pop_front();
    return grpc::Status::OK;
  }

  grpc::Status Discard(grpc::ServerContext* context, const pb::DiscardRequest*,
                       pb::DiscardResponse*) override {
    Record("Discard", context);
    std::lock_guard lock(mutex_);
    if (!prompts_.empty()) prompts_.pop_front();
    return grpc::Status::OK;
  }

  // With `with_state_` false the answer is OK but has no `state` at all, which is different from a
  // state with an empty issue list.
  grpc::Status GetLandingState(grpc::ServerContext* context,
                               const pb::GetLandingStateRequest*,
                               pb::GetLandingStateResponse* response) override {
    Record("GetLandingState", context);
    std::lock_guard lock(mutex_);
    if (with_state_) {
      response->mutable_state()->add_issues()->set_message("new issue");
    }
    return grpc::Status::OK;
  }

  grpc::Status UploadResults(grpc::ServerContext* context,
                             const pb::UploadResultsRequest*,
                             pb::UploadResultsResponse* response) override {
    Record("UploadResults", context);
    response->set_success_message("Uploaded to series main");
    return grpc::Status::OK;
  }

  grpc::Status FormatBuffer(grpc::ServerContext* context,
                            const pb::FormatBufferRequest* request,
                            pb::FormatBufferResponse* response) override {
    Record("FormatBuffer", context);
    std::lock_guard lock(mutex_);
    format_buffer_ = *request;
    response->set_buffer("formatted:" + request->buffer());
    return grpc::Status::OK;
  }

  grpc::Status SetPausedBackgroundLinting(
      grpc::ServerContext* context,
      const pb::SetPausedBackgroundLintingRequest* request,
      pb::SetPausedBackgroundLintingResponse*) override {
    Record(request->is_paused() ? "Pause" : "Resume", context);
    return grpc::Status::OK;
  }

  // Any nonzero number would do: a client's id starts as 0, so a match shows that the id was
  // really read from the stream.
  static constexpr uint64_t kSession = 4242;

  // Guards the fields below while handlers may be running. It is not recursive, see Record().
  std::mutex mutex_;
  std::vector<Call> calls_;
  pb::StartRequest start_;
  grpc::Status start_status_ = grpc::Status::OK;
  grpc::Status queue_status_ = grpc::Status::OK;
  std::vector<pb::EndRequest> ends_;
  std::vector<pb::QueueRequest> queues_;
  std::deque<pb::DiagnosticPrompt> prompts_;
  pb::FormatBufferRequest format_buffer_;
  uint64_t lint_session_ = 0;
  bool with_state_ = true;

 private:
  // Takes `mutex_` itself, so a handler must call it before locking. Calling it with the lock held
  // would lock a non-recursive mutex twice on one thread.
  void Record(std::string method, grpc::ServerContext* context) {
    std::string agent = "<none>";
    const auto& metadata = context->client_metadata();
    if (auto found = metadata.find("lint-user-agent");
        found != metadata.end()) {
      // Metadata values are views with a length and no guaranteed terminating zero, so the text is
      // built from pointer and size.
      agent.assign(found->second.data(), found->second.size());
    }
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(method), std::move(agent)});
  }
};

// Stream consumers that only drain the stream.
template <typename Response>
Client::Consumer<Response> Drain() {
  // Finish() comes after Read() has returned false, the point at which the final status can be
  // collected. `last` is kept apart from the read buffer and stays a default message when the
  // stream delivers nothing, as with a refused start.
  return
      [](grpc::ClientContext*, grpc::ClientReaderInterface<Response>& reader) {
        Response response;
        Response last;
        while (reader.Read(&response)) last = response;
        return std::pair<grpc::Status, Response>(reader.Finish(), last);
      };
}

// `lint_reads_landing_states` is left at its default, false.
Client::StreamConsumers DrainingConsumers() {
  return {.start = Drain<pb::StartResponse>(),
          .lint = Drain<pb::LintResponse>()};
}

class LintClientTest : public ::testing::Test {
 protected:
  // Process id plus a counter make the address unique: the counter separates fixtures within one
  // process, the id separates test processes running at the same time. An abstract socket has no
  // file, so nothing needs to be removed afterwards.
  LintClientTest() {
    static int served = 0;
    address_ = "unix-abstract:torvy-lint-client-test-" +
               std::to_string(::getpid()) + "-" + std::to_string(++served);
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address_, grpc::InsecureServerCredentials());
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    options_.user_agent = "cli/check";
  }
  ~LintClientTest() override { StopServer(); }

  // Channels connect lazily, so this waits up to 10 seconds for the connection. The client's
  // destructor depends on the channel state: it sends `End` only while the channel is READY.
  std::shared_ptr<grpc::Channel> Channel() {
    auto channel =
        grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
    channel->WaitForConnected(std::chrono::system_clock::now() +
                              std::chrono::seconds(10));
    return channel;
  }

  // Sends `Start` before it returns, so changes to `options_` must be made first; a later change
  // shows up in the next client. Each call opens a channel of its own.
  std::unique_ptr<Client> MakeClient() {
    return std::make_unique<Client>(Channel(), options_, DrainingConsumers());
  }

  // May be called twice: a test can stop the server early, and the destructor then finds a null
  // pointer and does nothing more. The deadline of now makes Shutdown cancel calls still running
  // instead of waiting for them.
  void StopServer() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
  }

  // Copies the names under the lock, so the caller can compare them without holding it.
  std::vector<std::string> Methods() {
    std::lock_guard lock(service_.mutex_);
    std::vector<std::string> methods;
    for (const auto& call : service_.calls_) methods.push_back(call.method);
    return methods;
  }

  // Builds a prompt with the given number of autofixes, which may be 0. The diffs are numbered
  // "diff 0", "diff 1" and so on, so a test can tell which autofix it got.
  static pb::DiagnosticPrompt Prompt(std::string linter, int autofixes) {
    pb::DiagnosticPrompt prompt;
    prompt.set_linter(std::move(linter));
    prompt.set_path("src/a.sh");
    prompt.set_diagnostic("SC2086: quote this");
    for (int i = 0; i < autofixes; ++i) {
      auto* autofix = prompt.add_autofixes();
      autofix->add_paths("src/a.sh");
      autofix->add_paths("src/b.sh");
      autofix->set_diff("diff " + std::to_string(i));
    }
    return prompt;
  }

  std::string address_;
  // Declared before `server_` and therefore destroyed after it; the server keeps a plain pointer
  // to the registered service and must not outlive it.
  RecordingService service_;
  std::unique_ptr<grpc::Server> server_;
  ClientOptions options_;
};

// Gives the options values that can be told apart, so that two swapped fields would show. Some
// change shape on the way: `all` arrives as `skip_upstream`, `jobs` as `num_jobs`, and token,
// series, upload id and replace travel together inside `upload_options`.
TEST_F(LintClientTest, StartSendsTheOptionsAndKeepsTheSessionId) {
  options_.filter = "shellcheck,-yamllint";
  options_.format_only = true;
  options_.upstream = "origin/main";
  options_.verbose = true;
  options_.all = true;
  options_.cache = false;
  options_.sample = 3;
  options_.action_timeout_ms = 1500;
  options_.force = true;
  options_.jobs = 6;
  options_.show_existing = true;
  options_.index = true;
  options_.index_file = "/tmp/index";
  options_.commit_ref = "refs/heads/topic";
  options_.client_id = "client-1";
  options_.session_type = ClientSessionType::kCi;
  options_.scope = CheckScope::kSecurity;
  options_.ignore = {"vendor/**", "*.gen.sh"};
  options_.htl_factories_path = "a/../factories.pb";
  options_.upload = true;
  options_.token = "tok";
  options_.series = "main";
  options_.upload_id = "up-1";
  options_.replace = true;

  auto client = MakeClient();
  EXPECT_EQ(client->session_id(), RecordingService::kSession);

  const pb::StartRequest& start = service_.start_;
  EXPECT_EQ(start.filter(), "shellcheck,-yamllint");
  EXPECT_TRUE(start.format_only());
  EXPECT_EQ(start.upstream(), "origin/main");
  EXPECT_TRUE(start.verbose());
  EXPECT_TRUE(start.skip_upstream());
  EXPECT_FALSE(start.cache_enabled());
  EXPECT_EQ(start.sample_size(), 3u);
  EXPECT_EQ(start.action_timeout_ms(), 1500);
  EXPECT_TRUE(start.force());
  EXPECT_EQ(start.num_jobs(), 6u);
  EXPECT_TRUE(start.show_existing());
  EXPECT_TRUE(start.index());
  EXPECT_EQ(start.index_file(), "/tmp/index");
  EXPECT_EQ(start.commit_ref(), "refs/heads/topic");
  EXPECT_EQ(start.client_id(), "client-1");
  EXPECT_EQ(start.session_type(), pb::SESSION_TYPE_CI);
  EXPECT_EQ(start.scope(), pb::SESSION_SCOPE_SECURITY);
  EXPECT_EQ(std::vector<std::string>(start.path_ignores().begin(),
                                     start.path_ignores().end()),
            (std::vector<std::string>{"vendor/**", "*.gen.sh"}));
  // "a/../factories.pb" must arrive in its resolved form, without the detour through "a"; the
  // expected value is computed with the same library function because the result can depend on the
  // working directory.
  EXPECT_EQ(start.htl_factories_path(),
            std::filesystem::weakly_canonical("factories.pb").string());
  EXPECT_FALSE(start.has_dump_factories_path());
  ASSERT_TRUE(start.has_upload_options());
  EXPECT_EQ(start.upload_options().api_token(), "tok");
  EXPECT_EQ(start.upload_options().series_name(), "main");
  EXPECT_EQ(start.upload_options().upload_id(), "up-1");
  EXPECT_TRUE(start.upload_options().replace());
}

// Checks presence rather than values: an absent option must not be sent as an empty string or 0.
// The two cast enum values must not fail the start either; the session type becomes UNSPECIFIED,
// while the scope, which has presence, is left out.
TEST_F(LintClientTest, StartLeavesAbsentOptionsUnset) {
  options_.session_type = static_cast<ClientSessionType>(7);
  options_.scope = static_cast<CheckScope>(-1);
  auto client = MakeClient();
  const pb::StartRequest& start = service_.start_;
  EXPECT_FALSE(start.has_filter());
  EXPECT_FALSE(start.has_upstream());
  EXPECT_FALSE(start.has_action_timeout_ms());
  EXPECT_FALSE(start.has_commit_ref());
  EXPECT_FALSE(start.has_index_file());
  EXPECT_FALSE(start.has_client_id());
  EXPECT_FALSE(start.has_upload_options());
  EXPECT_FALSE(start.has_scope());
  EXPECT_EQ(start.session_type(), pb::SESSION_TYPE_UNSPECIFIED);
  EXPECT_TRUE(start.cache_enabled());
  // The number depends on the machine running the test, so only the lower bound can be checked.
  EXPECT_GE(start.num_jobs(), 1u);
}

// Entries are split at the first "=" only: "TORVY_CLIENT_TEST_A=1=2" gives the value "1=2". An
// entry without "=" is sent as a name with an empty value, the same as one that ends in "=".
TEST_F(LintClientTest, StartSendsTheEnvironmentInOrder) {
  // An entry without "=" cannot be made through setenv().
  std::string plain = "TORVY_CLIENT_TEST_A=1=2";
  std::string bare = "TORVY_CLIENT_TEST_BARE";
  std::string empty = "TORVY_CLIENT_TEST_EMPTY=";
  // `environ` must end with a null pointer. The array points into the three strings above, so they
  // have to stay alive and unchanged while it is installed.
  char* entries[] = {plain.data(), bare.data(), empty.data(), nullptr};
  char** saved = environ;
  environ = entries;
  std::unique_ptr<Client> client;
  try {
    client = MakeClient();
  } catch (...) {
    // `environ` must be put back on this path too, otherwise it would keep pointing at a local
    // array after the test has ended.
    environ = saved;
    throw;
  }
  // Restored before the first ASSERT, since a failing ASSERT returns from the test at once.
  environ = saved;
  const auto& variables = service_.start_.environment_variables();
  ASSERT_EQ(variables.size(), 3);
  EXPECT_EQ(variables[0].name(), "TORVY_CLIENT_TEST_A");
  EXPECT_EQ(variables[0].value(), "1=2");
  EXPECT_EQ(variables[1].name(), "TORVY_CLIENT_TEST_BARE");
  EXPECT_EQ(variables[1].value(), "");
  EXPECT_EQ(variables[2].name(), "TORVY_CLIENT_TEST_EMPTY");
  EXPECT_EQ(variables[2].value(), "");
}

// Without an explicit `jobs` the expected values are one and a half times the processors, rounded
// down, and at least 1: 8 gives 12, 1 gives 1, and 0 or -1 is raised to 1. An explicit `jobs`
// wins, even when it is lower, as 1 does against 12. `ci` makes no difference.
TEST(LintClientJobs, FollowsUsableProcessors) {
  struct Case {
    std::optional<uint32_t> jobs;
    bool ci;
    long processors;
    uint32_t expected;
  } cases[] = {
      {std::nullopt, false, 8, 12}, {std::nullopt, true, 8, 12},
      {std::nullopt, false, 1, 1},  {std::nullopt, true, 1, 1},
      {std::nullopt, false, 0, 1},  {std::nullopt, false, -1, 1},
      {std::nullopt, false, 2, 3},  {std::nullopt, false, 6, 9},
      {12, false, 8, 12},           {1, false, 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "jobs=" << c.jobs.value_or(0) << " ci="
                                    << c.ci << " processors=" << c.processors);
    ClientOptions options;
    options.jobs = c.jobs;
    options.ci = c.ci;
    EXPECT_EQ(SessionJobs(options, c.processors), c.expected);
  }
}

// The constructor throws, so no Client object exists and its destructor doesn't run; hence no
// `End` is recorded for a session that never opened.
TEST_F(LintClientTest, FailedStartIsAnError) {
  service_.start_status_ =
      grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no config");
  EXPECT_THROW(MakeClient(), std::runtime_error);
  EXPECT_TRUE(service_.ends_.empty());
}

TEST_F(LintClientTest, QueueOperationsCarryTheChoiceAndForce) {
  options_.force = true;
  auto client = MakeClient();
  EXPECT_EQ(client->QueuePaths({"b.sh", "a/c.sh"}).num_files(), 7u);
  EXPECT_EQ(client->QueueEverything().num_files(), 7u);
  EXPECT_EQ(client->QueueChanged().num_files(), 7u);
  // An empty list must still select the paths choice. Left unset, the request would say nothing
  // about what to queue.
  client->QueuePaths({});

  ASSERT_EQ(service_.queues_.size(), 4u);
  for (const pb::QueueRequest& queue : service_.queues_) {
    EXPECT_EQ(queue.session_id(), RecordingService::kSession);
    EXPECT_TRUE(queue.force());
  }
  EXPECT_EQ(service_.queues_[0].choice_case(), pb::QueueRequest::kPathsFilter);
  EXPECT_EQ(std::vector<std::string>(
                service_.queues_[0].paths_filter().paths().begin(),
                service_.queues_[0].paths_filter().paths().end()),
            (std::vector<std::string>{"b.sh", "a/c.sh"}));
  EXPECT_TRUE(service_.queues_[1].everything());
  EXPECT_TRUE(service_.queues_[2].changed());
  EXPECT_EQ(service_.queues_[3].choice_case(), pb::QueueRequest::kPathsFilter);
}

// One client serves the whole table, so this also shows that a failed call leaves the session
// usable for the next.
TEST_F(LintClientTest, FailedUnaryCallsThrow) {
  struct Case {
    grpc::StatusCode code;
    bool user_error;
  } cases[] = {
      {grpc::StatusCode::INTERNAL, true},
      {grpc::StatusCode::UNIMPLEMENTED, true},
      {grpc::StatusCode::NOT_FOUND, false},
      // Nobody cancelled this call, so it has no answer.
      {grpc::StatusCode::CANCELLED, false},
  };
  auto client = MakeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    service_.queue_status_ = grpc::Status(c.code, "queue broke");
    try {
      client->QueueChanged();
      ADD_FAILURE() << "no exception";
    } catch (const base::UserException& e) {
      EXPECT_TRUE(c.user_error);
      EXPECT_NE(std::string(e.what()).find("queue broke"), std::string::npos);
    } catch (const std::runtime_error&) {
      EXPECT_FALSE(c.user_error);
    }
  }
}

TEST_F(LintClientTest, EveryCallCarriesTheUserAgentButPausing) {
  options_.user_agent = "cli/fmt";
  {
    auto client = MakeClient();
    client->QueueChanged();
    auto context = client->MakeContext();
    client->Lint(*context);
    client->CheckList();
    client->GetLandingState();
    client->UploadResults();
    client->SetPausedBackgroundLinting(true);
  }
  // The inner scope has already destroyed the client, so its `End` is in the list and can be
  // checked as the last call.
  std::lock_guard lock(service_.mutex_);
  ASSERT_FALSE(service_.calls_.empty());
  for (const auto& call : service_.calls_) {
    SCOPED_TRACE(call.method);
    EXPECT_EQ(call.agent, call.method == "Pause" ? "<none>" : "cli/fmt");
  }
  EXPECT_EQ(service_.calls_.back().method, "End");
}

TEST_F(LintClientTest, LintStreamsThroughTheConsumerOnTheSession) {
  std::vector<uint64_t> durations;
  Client::StreamConsumers consumers = DrainingConsumers();
  consumers.lint = [&durations](
                       grpc::ClientContext*,
                       grpc::ClientReaderInterface<pb::LintResponse>& reader) {
    pb::LintResponse response;
    while (reader.Read(&response)) durations.push_back(response.duration_ms());
    return std::pair<grpc::Status, pb::LintResponse>(reader.Finish(), response);
  };
  Client client(Channel(), options_, std::move(consumers));
  auto context = client.MakeContext();
  client.Lint(*context);
  EXPECT_EQ(durations, std::vector<uint64_t>{5});
  EXPECT_EQ(service_.lint_session_, RecordingService::kSession);
}

TEST_F(LintClientTest, ResultsOfTheReadingCalls) {
  auto client = MakeClient();
  Client::CheckListResult list = client->CheckList();
  // Checked before the lookups, because operator[] inserts a missing key: without it, a dropped
  // "yamllint" would still look like an empty entry.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list["shellcheck"],
            (std::map<std::string, uint64_t>{{"bash", 3}, {"shell", 2}}));
  EXPECT_TRUE(list["yamllint"].empty());

  pb::LandingState state = client->GetLandingState();
  ASSERT_EQ(state.issues_size(), 1);
  EXPECT_EQ(state.issues(0).message(), "new issue");
  service_.with_state_ = false;
  EXPECT_EQ(client->GetLandingState().issues_size(), 0);

  EXPECT_EQ(client->UploadResults(), "Uploaded to series main");

  // The first client is still open here. The service hands out the same id to both, so only the
  // session type sets the second one apart.
  options_.session_type = ClientSessionType::kLsp;
  auto lsp = MakeClient();
  EXPECT_EQ(lsp->FormatBuffer("a.py", "x=1\n"), "formatted:x=1\n");
  EXPECT_EQ(service_.format_buffer_.path(), "a.py");
  EXPECT_EQ(service_.format_buffer_.session_type(), pb::SESSION_TYPE_LSP);
}

TEST_F(LintClientTest, CurrentDiagnosticCarriesThePrompt) {
  auto client = MakeClient();
  EXPECT_FALSE(client->GetCurrentDiagnostic().has_value());

  pb::DiagnosticPrompt prompt = Prompt("shfmt", 2);
  prompt.set_formatter(true);
  service_.prompts_.push_back(prompt);
  std::optional<Client::Diagnostic> diagnostic = client->GetCurrentDiagnostic();
  ASSERT_TRUE(diagnostic.has_value());
  EXPECT_EQ(diagnostic->linter, "shfmt");
  EXPECT_EQ(diagnostic->path, "src/a.sh");
  EXPECT_EQ(diagnostic->diagnostic, "SC2086: quote this");
  EXPECT_TRUE(diagnostic->formatter);
  ASSERT_EQ(diagnostic->autofixes.size(), 2u);
  EXPECT_EQ(diagnostic->autofixes[1].diff, "diff 1");
  EXPECT_EQ(diagnostic->autofixes[1].paths,
            (std::vector<base::RelativePath>{"src/a.sh", "src/b.sh"}));
}

// Three prompts take four queries: apply 0, discard for the one with no autofix, apply 0, then an
// empty answer that ends the loop. "black" has two autofixes but gets a single Apply, as the first
// decision removes the prompt. `End` isn't in the list because the client is still alive when the
// names are read.
TEST_F(LintClientTest, FormatAppliesTheFirstAutofixOrDiscards) {
  service_.prompts_ = {Prompt("black", 2), Prompt("flake8", 0),
                       Prompt("shfmt", 1)};
  auto client = MakeClient();
  client->Format({"a.py", "b.sh"});
  const std::vector<std::string> methods = Methods();
  const std::vector<std::string> expected = {"Start",   "Queue",
                                             "Lint",    "GetCurrentDiagnostic",
                                             "Apply 0", "GetCurrentDiagnostic",
                                             "Discard", "GetCurrentDiagnostic",
                                             "Apply 0", "GetCurrentDiagnostic"};
  EXPECT_EQ(methods, expected);
  EXPECT_EQ(service_.queues_.at(0).paths_filter().paths_size(), 2);
}

TEST_F(LintClientTest, EndOnlyWhileTheDaemonIsThere) {
  {
    auto client = MakeClient();
    client->set_skip_usage_tracking(true);
  }
  ASSERT_EQ(service_.ends_.size(), 1u);
  EXPECT_EQ(service_.ends_[0].session_id(), RecordingService::kSession);
  EXPECT_TRUE(service_.ends_[0].skip_usage_tracking());

  auto client = MakeClient();
  // Stopped while the client is still open, so the destructor meets a lost connection. The count
  // below stays at 1, the `End` of the first client.
  StopServer();
  // The daemon went away: nothing is sent and nothing is thrown.
  EXPECT_NO_THROW(client.reset());
  EXPECT_EQ(service_.ends_.size(), 1u);
}

// Goes around the client's wrappers, so the request must carry the session id itself, and the call
// needs a fresh context because a gRPC client context can't be reused for a second call.
TEST_F(LintClientTest, StubReachesTheSameSession) {
  auto client = MakeClient();
  pb::QueueRequest request;
  request.set_session_id(client->session_id());
  request.set_overwritten(true);
  pb::QueueResponse response;
  auto context = client->MakeContext();
  ASSERT_TRUE(GetStub(*client).Queue(context.get(), request, &response).ok());
  EXPECT_TRUE(service_.queues_.at(0).overwritten());
}

}  // namespace
}  // namespace torvy::cli::lint
