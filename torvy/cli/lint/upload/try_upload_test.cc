/*
 * Runs real lint sessions against an in-process gRPC backend and a local HTTP store, then checks
 * what an upload sent to each and in what order. The fixture starts the servers and installs a
 * target maker that points sessions at them; Linted() starts a session, lints two files and
 * returns the runner that the upload tests pass to TryUploadLintResults(). The backend notes each
 * upload call with the store's request count, so one list shows how calls and PUTs interleave.
 * Tests steer a run through feature flags, scripted call statuses, store replies and the provider
 * number.
 */
#include "torvy/cli/lint/upload/try_upload.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/net/test_http_server.h"
#include "torvy/base/version/build_version.h"
#include "torvy/cli/clients/edge_client.h"
#include "torvy/cli/clients/edge_testing.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/lint/runner/hold_the_line_upstream.h"
#include "torvy/cli/lint/runner/runner_testing.h"
#include "torvy/cli/lint/upload/check_upload.h"
#include "torvy/services/proto/check/v1/check.pb.h"
#include "torvy/services/proto/check/v1/check_service.pb.h"
#include "torvy/services/proto/edge/v1/cli_edge_service.grpc.pb.h"

namespace torvy::cli::lint {
namespace {

namespace tut_check = services::check::proto::v1;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Whether `sent` is the hold-the-line record of the runner's results. The
// record stamps each result with the second it was made, which a loaded
// machine can pass between the upload and this check.
::testing::AssertionResult IsTheRunnersRecord(const std::string& sent,
                                              Runner& runner) {
  // The expected record is serialized anew from the runner's present results, so the runner must
  // not lint again between the upload and this check.
  const std::string expected = SerializeHoldTheLineUpstream(
      runner.session_context()->source_control_, runner.current_results());
  // Both sides are parsed and compared as messages, since the timestamps have to be cleared before
  // they can match and a byte comparison could not say which field differs.
  proto::v1::HoldTheLineUpstream records[2];
  if (!records[0].ParseFromString(sent) ||
      !records[1].ParseFromString(expected)) {
    return ::testing::AssertionFailure() << "not a record";
  }
  // The loop takes references so that clearing changes the two records themselves; a copy would
  // leave the timestamps in place for the comparison.
  for (proto::v1::HoldTheLineUpstream& record : records) {
    for (auto& entry : *record.mutable_entry()) {
      entry.mutable_value()->mutable_tool_result()->clear_timestamp();
    }
  }
  std::string differences;
  google::protobuf::util::MessageDifferencer differ;
  // The differencer has to be given its output string before Compare() runs, as it writes the
  // report during the comparison.
  differ.ReportDifferencesToString(&differences);
  if (differ.Compare(records[0], records[1])) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << differences;
}

// The values below are made up and distinct, so a field filled from the wrong source shows up as a
// mismatch in the tests.
const char kTutToken[] = "org-token-7f3a";
const char kTutRepoId[] = "5d1c9a7e-0000-4000-8000-00000000abcd";

// The raw string keeps both backslashes of "\\d"; the YAML double quotes then turn them into the
// "\d" the regex needs. The pattern reads output lines of the form path:line:col: code message,
// and exit code 1 is listed as a success so that a run that finds issues does not count as a
// broken tool.
const char kTutConfig[] = R"yaml(version: 0.1
lint:
  definitions:
    - name: words
      files: [python]
      commands:
        - name: lint
          output: regex
          run: words ${target}
          batch: true
          success_codes: [0, 1]
          parse_regex: "(?P<path>[^:\\n]+):(?P<line>\\d+):(?P<col>\\d+): (?P<code>\\w+) (?P<message>[^\\n]*)"
  enabled: [words]
)yaml";

// The check service's upload calls, in the order they came, each with the
// number of object-store PUTs seen before it.
class TutBackend final
    : public services::edge::proto::v1::CliEdgeService::Service {
 public:
  // Keeps a reference to the store, which therefore has to outlive the backend.
  explicit TutBackend(const net::testing::TestHttpServer& store)
      : store_(store) {}

  // The four handlers share one shape: take the lock, note the call, record the request, and
  // answer with the next scripted status. The request is recorded even when the scripted status is
  // a failure, so a test can inspect a call that was refused.
  grpc::Status CreateCheckRun(grpc::ServerContext* context,
                              const tut_check::CreateCheckRunRequest* request,
                              tut_check::CreateCheckRunResponse*) override {
    // gRPC runs handlers on the server's own threads, so the lock guards the recorded lists and
    // the scripts. Tests read those lists without it, after the upload that made the calls has
    // returned.
    std::lock_guard lock(mutex_);
    Note("CreateCheckRun", *context);
    legacy.push_back(*request);
    return Next("CreateCheckRun");
  }
  grpc::Status CreateCheckRunIssuesUploadUrl(
      grpc::ServerContext* context,
      const tut_check::CreateCheckRunIssuesUploadUrlRequest* request,
      tut_check::CreateCheckRunIssuesUploadUrlResponse* response) override {
    std::lock_guard lock(mutex_);
    Note("CreateCheckRunIssuesUploadUrl", *context);
    address_repo_ids.push_back(request->repo_id().value());
    // The path and query must match an address the fixture serves. The signature differs from the
    // raw address's, so a PUT sent to the wrong one is visible in the request path.
    response->set_upload_url(store_.Url("/issues?X-Amz-Signature=s1"));
    response->set_key("keys/issues");
    return Next("CreateCheckRunIssuesUploadUrl");
  }
  grpc::Status CreateCheckRunRawUploadUrl(
      grpc::ServerContext* context,
      const tut_check::CreateCheckRunRawUploadUrlRequest* request,
      tut_check::CreateCheckRunRawUploadUrlResponse* response) override {
    std::lock_guard lock(mutex_);
    Note("CreateCheckRunRawUploadUrl", *context);
    address_repo_ids.push_back(request->repo_id().value());
    response->set_upload_url(store_.Url("/raw?X-Amz-Signature=s2"));
    // The keys differ between the two address calls, which lets the registration test prove that
    // issues and raw output are not swapped.
    response->set_key("keys/raw");
    return Next("CreateCheckRunRawUploadUrl");
  }
  grpc::Status CreateCheckRunUpload(
      grpc::ServerContext* context,
      const tut_check::UpsertCheckRunUploadRequest* request,
      tut_check::UpsertCheckRunUploadResponse*) override {
    std::lock_guard lock(mutex_);
    Note("CreateCheckRunUpload", *context);
    registered.push_back(*request);
    return Next("CreateCheckRunUpload");
  }

  // Statuses to answer with, by method name, first in first out. A test fills them before the
  // upload; a method without an entry answers OK.
  std::map<std::string, std::deque<grpc::Status>> scripts;
  // One entry per call, such as "CreateCheckRunUpload after 2 puts".
  std::vector<std::string> order;
  std::vector<std::string> tokens;
  // Filled by both address calls, so a full presigned upload adds two equal entries.
  std::vector<std::string> address_repo_ids;
  std::vector<tut_check::CreateCheckRunRequest> legacy;
  std::vector<tut_check::UpsertCheckRunUploadRequest> registered;

 private:
  // Expects the caller to hold the lock. The count is taken while the call is being handled, so a
  // PUT that finished earlier is included and one that follows is not.
  void Note(const std::string& method, const grpc::ServerContext& context) {
    order.push_back(method + " after " +
                    std::to_string(store_.request_count()) + " puts");
    const auto& metadata = context.client_metadata();
    auto token = metadata.find("x-api-token");
    // Metadata values are views without a terminating null, hence the string built from pointer
    // and length. A call without the token is noted as an empty string, which keeps `tokens` in
    // step with `order`.
    tokens.push_back(
        token == metadata.end()
            ? ""
            : std::string(token->second.data(), token->second.size()));
  }
  // Expects the caller to hold the lock, since looking up an unknown method inserts an empty
  // script. Each status is used once: with one failure queued, the first call fails and the second
  // gets OK.
  grpc::Status Next(const std::string& method) {
    std::deque<grpc::Status>& script = scripts[method];
    if (script.empty()) return grpc::Status::OK;
    grpc::Status status = script.front();
    script.pop_front();
    return status;
  }

  const net::testing::TestHttpServer& store_;
  std::mutex mutex_;
};

// Member order matters here: the store is built before the backend that refers to it, and the
// server, declared last, is destroyed before the backend it serves.
class TryUploadTest : public testing::RunnerTest {
 protected:
  TryUploadTest() {
    // The release lookup of the run's configuration stays on this machine.
    env_.Set("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:1");
    env_.Set("AWS_ENDPOINT_URL", "http://127.0.0.1:1");
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, so parallel test runs do not collide. The chosen
    // number is written to `port_` by BuildAndStart(), which is why the client address is put
    // together after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port_);
    builder.RegisterService(&backend_);
    server_ = builder.BuildAndStart();
    auth_.address = "127.0.0.1:" + std::to_string(port_);
    // Both presigned addresses get a default reply here, so a test that wants a failing PUT has to
    // serve its own reply for that address.
    store_.Serve("/issues?X-Amz-Signature=s1", {});
    store_.Serve("/raw?X-Amz-Signature=s2", {});
    Write("a.py", "fine\nbad one\nfine\n");
    Write("b.py", "bad\n");
  }
  ~TryUploadTest() override {
    // The installed maker captures this fixture and is kept outside it, so it is removed before
    // the fixture goes away; otherwise a later session would call into a destroyed object.
    SetCheckRunTargetMaker(nullptr);
    if (server_ != nullptr) server_->Shutdown();
  }

  // A linted session whose upload goes to the fake backend; no target
  // without `upload`.
  Runner& Linted(std::optional<UploadOptions> upload,
                 std::optional<std::string> dump = std::nullopt) {
    // The maker has to be in place before StartSession(). It reads `provider_` when it runs, so a
    // test that changes the provider does so before calling Linted().
    SetCheckRunTargetMaker([this](const UploadOptions& options,
                                  context::AppContext&,
                                  source_control::SourceControl&) {
      return CheckRunTarget{
          .api_token = options.api_token,
          .replace = options.replace,
          .commit_hash = "c0ffee" + std::string(34, '0'),
          .repo_id = kTutRepoId,
          .series_name = options.series_name,
          .upload_id = options.upload_id,
          .owner = "acme",
          .name = "tools",
          .provider = provider_,
          .repo_root = repo_,
          .edge_client = std::make_shared<clients::EdgeClient>(auth_)};
    });
    // With `upload` empty the session gets no target, and the maker's values are not used.
    SessionOptions options;
    options.upload_options = std::move(upload);
    options.dump_factories_path = std::move(dump);
    StartSession(kTutConfig, options);
    Runner& runner = MakeRunner();
    // The lint has to run before the runner is returned, because the upload sends the results the
    // runner holds at that time.
    Queue({"a.py", "b.py"});
    runner.Lint();
    return runner;
  }

  // Replace is set here so that the tests can tell a forwarded option from a protobuf bool's
  // default of false.
  static UploadOptions Upload(std::optional<std::string> upload_id = {},
                              std::string series = "main") {
    return UploadOptions{.api_token = kTutToken,
                         .series_name = std::move(series),
                         .replace = true,
                         .upload_id = std::move(upload_id)};
  }

  // Flattens issues to text such as "a.py:2 words/BAD". Sorting makes the expectations independent
  // of the order in which the linter's results arrived.
  static std::vector<std::string> Files(
      const google::protobuf::RepeatedPtrField<tut_check::CheckIssue>& issues) {
    std::vector<std::string> out;
    for (const tut_check::CheckIssue& issue : issues) {
      out.push_back(issue.file() + ":" + std::to_string(issue.line()) + " " +
                    issue.code());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  clients::testing::FakeAuth auth_;
  net::testing::TestHttpServer store_;
  TutBackend backend_{store_};
  int port_ = 0;
  // Copied into the target; 1 is the value the one-call route accepts in these tests.
  int32_t provider_ = 1;
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(TryUploadTest, LegacyRouteSendsOneCall) {
  Runner& runner = Linted(Upload());
  // Without feature flags the upload takes the one-call route; the check guards that precondition
  // of the whole test.
  ASSERT_EQ(runner.feature_flags(), nullptr);
  EXPECT_EQ(TryUploadLintResults(runner), "Upload succeeded (commit: c0ffee" +
                                              std::string(34, '0') +
                                              ", series: main)");

  EXPECT_THAT(backend_.order, ElementsAre("CreateCheckRun after 0 puts"));
  EXPECT_THAT(backend_.tokens, ElementsAre(kTutToken));
  EXPECT_EQ(store_.request_count(), 0u);
  const tut_check::CreateCheckRunRequest& sent = backend_.legacy.at(0);
  EXPECT_TRUE(sent.replace());
  const tut_check::CheckRun& run = sent.check_run();
  EXPECT_EQ(run.repo_id().value(), kTutRepoId);
  EXPECT_EQ(run.series(), "main");
  // Forty characters: "c0ffee" and 34 zeros. This is the target's commit, not the test
  // repository's HEAD, so the check shows that the upload takes the hash from its target.
  EXPECT_EQ(run.commit_hash().full(), "c0ffee" + std::string(34, '0'));
  EXPECT_THAT(run.enabled_linters(), ElementsAre("words"));
  EXPECT_EQ(run.client_version(), run.config().client().version());
  ASSERT_EQ(run.config().linters_size(), 1);
  EXPECT_EQ(run.config().linters(0).name(), "words");
  EXPECT_TRUE(run.config().linters(0).enabled());
  // An unreachable release lookup leaves the latest version empty.
  EXPECT_EQ(run.config().client().latest_version(), "");
  EXPECT_THAT(Files(run.issues()),
              ElementsAre("a.py:2 words/BAD", "b.py:1 words/BAD"));
  for (const tut_check::CheckIssue& issue : run.issues()) {
    if (issue.file() == "a.py") {
      EXPECT_EQ(issue.content(), "fine\nbad one\nfine");
    }
  }
  // The raw output is the session's upstream record, ready for a later run.
  proto::v1::HoldTheLineUpstream raw;
  ASSERT_TRUE(raw.ParseFromString(sent.raw_output()));
  // Unlike the check run, the record carries the repository's real HEAD. The first 40 characters
  // drop the newline that git prints after the hash.
  EXPECT_EQ(
      raw.commit_hash(),
      source_control::testing::Git(repo_, {"rev-parse", "HEAD"}).substr(0, 40));
  std::vector<std::string> tools;
  for (const auto& entry : raw.entry())
    tools.push_back(entry.key().tool_name());
  EXPECT_THAT(tools, ::testing::Contains("words"));
  EXPECT_TRUE(sent.remote_urls().empty());
}

TEST_F(TryUploadTest, LegacyUploadsGetNewIdsEachTime) {
  Runner& runner = Linted(Upload("prepared-id"));
  TryUploadLintResults(runner);
  TryUploadLintResults(runner);
  ASSERT_EQ(backend_.legacy.size(), 2u);
  const std::string first = backend_.legacy[0].check_run().id().value();
  const std::string second = backend_.legacy[1].check_run().id().value();
  EXPECT_NE(first, second);
  // The one-call route does not use the prepared id: it makes a fresh one for each upload, 36
  // characters long like a UUID's text form.
  EXPECT_NE(first, "prepared-id");
  EXPECT_EQ(first.size(), 36u);
}

TEST_F(TryUploadTest, PresignedRoutePutsThenRegisters) {
  // The empty series checks that it reaches both the success message and the registration as it
  // is, without a default put in its place.
  Runner& runner = Linted(Upload("prepared-id", ""));
  clients::testing::FakeFlags flags;
  runner.set_feature_flags(&flags);
  EXPECT_EQ(TryUploadLintResults(runner), "Upload succeeded (commit: c0ffee" +
                                              std::string(34, '0') +
                                              ", series: )");
  // The flag is asked for once in this upload, and with the fake's answer the presigned route is
  // taken.
  EXPECT_THAT(flags.asked, ElementsAre(std::pair<std::string, bool>(
                               "enableCreateCheckRunUpload", false)));
  // The counts 0, 1 and 2 prove the sequence: the issues are stored before the raw address is
  // requested, and both objects are stored before the run is registered, so the registered keys
  // point at finished uploads.
  EXPECT_THAT(backend_.order,
              ElementsAre("CreateCheckRunIssuesUploadUrl after 0 puts",
                          "CreateCheckRunRawUploadUrl after 1 puts",
                          "CreateCheckRunUpload after 2 puts"));
  EXPECT_THAT(backend_.tokens, ElementsAre(kTutToken, kTutToken, kTutToken));
  // The store's PUTs carry no repository id in this check; the id travels in the two address calls
  // and again in the registration below.
  EXPECT_THAT(backend_.address_repo_ids, ElementsAre(kTutRepoId, kTutRepoId));
  EXPECT_TRUE(backend_.legacy.empty());

  const std::vector<net::testing::TestRequest> puts = store_.requests();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].path, "/issues?X-Amz-Signature=s1");
  tut_check::CheckIssuesUpload issues;
  ASSERT_TRUE(issues.ParseFromString(puts[0].body));
  EXPECT_THAT(Files(issues.issues()),
              ElementsAre("a.py:2 words/BAD", "b.py:1 words/BAD"));
  EXPECT_EQ(puts[1].path, "/raw?X-Amz-Signature=s2");
  EXPECT_TRUE(IsTheRunnersRecord(puts[1].body, runner));

  const tut_check::UpsertCheckRunUploadRequest& registered =
      backend_.registered.at(0);
  EXPECT_EQ(registered.check_run_id().value(), "prepared-id");
  EXPECT_EQ(registered.repo_id().value(), kTutRepoId);
  // Each key must be the one the backend returned with the matching address.
  EXPECT_EQ(registered.issues_upload_key(), "keys/issues");
  EXPECT_EQ(registered.raw_upload_key(), "keys/raw");
  EXPECT_EQ(registered.series(), "");
  EXPECT_EQ(registered.commit_hash().full(), "c0ffee" + std::string(34, '0'));
  EXPECT_TRUE(registered.replace());
  EXPECT_EQ(registered.config().linters(0).name(), "words");

  // The prepared id stays the run's id.
  TryUploadLintResults(runner);
  ASSERT_EQ(backend_.registered.size(), 2u);
  EXPECT_EQ(backend_.registered[1].check_run_id().value(), "prepared-id");
}

TEST_F(TryUploadTest, PresignedRouteWithoutPreparedIdMakesOne) {
  Runner& runner = Linted(Upload());
  clients::testing::FakeFlags flags;
  runner.set_feature_flags(&flags);
  TryUploadLintResults(runner);
  TryUploadLintResults(runner);
  // Both uploads come from one runner and one session, so the differing ids show that an id is
  // made per upload and not per session.
  ASSERT_EQ(backend_.registered.size(), 2u);
  EXPECT_NE(backend_.registered[0].check_run_id().value(),
            backend_.registered[1].check_run_id().value());
}

TEST_F(TryUploadTest, FailedAddressCallPutsNothing) {
  Runner& runner = Linted(Upload());
  clients::testing::FakeFlags flags;
  runner.set_feature_flags(&flags);
  // Fails the first call of the route. The status name and message fill the two slots of "Upload
  // failed: [{}] {}".
  backend_.scripts["CreateCheckRunIssuesUploadUrl"].push_back(
      grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "token refused"));
  try {
    TryUploadLintResults(runner);
    FAIL() << "no error";
  } catch (const base::UserException& e) {
    EXPECT_STREQ(e.what(), "Upload failed: [PERMISSION_DENIED] token refused");
  }
  EXPECT_THAT(backend_.order,
              ElementsAre("CreateCheckRunIssuesUploadUrl after 0 puts"));
  EXPECT_EQ(store_.request_count(), 0u);
}

TEST_F(TryUploadTest, FailedStorePutEndsTheUpload) {
  Runner& runner = Linted(Upload());
  clients::testing::FakeFlags flags;
  runner.set_feature_flags(&flags);
  // Replaces the reply set in the fixture's constructor, so the backend grants the address but the
  // store refuses the PUT.
  store_.Serve("/issues?X-Amz-Signature=s1", {.status = 403});
  EXPECT_THROW(
      {
        try {
          TryUploadLintResults(runner);
        } catch (const std::runtime_error& e) {
          // The presigned address's signature stays out of the error.
          EXPECT_EQ(std::string(e.what()),
                    "HTTP 403 '" + store_.Url("/issues") + "'");
          // Rethrown so that the outer EXPECT_THROW still sees the exception; the inner catch
          // exists to check the text.
          throw;
        }
      },
      std::runtime_error);
  // The list ends with the first address call, so after the refused PUT no raw address is
  // requested and no run is registered.
  EXPECT_THAT(backend_.order,
              ElementsAre("CreateCheckRunIssuesUploadUrl after 0 puts"));
}

TEST_F(TryUploadTest, LegacyRouteRefusesOtherCodeHosts) {
  provider_ = 2;
  Runner& runner = Linted(Upload());
  try {
    TryUploadLintResults(runner);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported provider specified");
  }
  // The provider is checked before anything is sent, so the backend has seen no call.
  EXPECT_TRUE(backend_.order.empty());
}

// A linter with two commands is named once.
TEST_F(TryUploadTest, ConfigNamesEachEnabledLinterOnce) {
  StartSession(R"yaml(version: 0.1
lint:
  definitions:
    - name: words
      files: [python]
      commands:
        - name: lint
          output: regex
          run: words ${target}
          success_codes: [0, 1]
          parse_regex: "(?P<path>[^:]+):(?P<line>\\d+):(?P<col>\\d+): (?P<code>\\w+) (?P<message>.*)"
        - name: strict
          output: regex
          run: words ${target}
          success_codes: [0, 1]
          parse_regex: "(?P<path>[^:]+):(?P<line>\\d+):(?P<col>\\d+): (?P<code>\\w+) (?P<message>.*)"
    - name: quiet
      files: [python]
      commands:
        - name: lint
          output: regex
          run: words ${target}
          success_codes: [0, 1]
          parse_regex: "(?P<path>[^:]+):(?P<line>\\d+):(?P<col>\\d+): (?P<code>\\w+) (?P<message>.*)"
  enabled: [words, quiet]
)yaml");
  // Calls MakeCheckConfig() directly, with a callable in place of the release lookup, so the
  // latest version is known and no network is needed.
  const tut_check::Config config = MakeCheckConfig(
      *session_->GetLintContext(), [] { return std::string("9.9.9"); });
  EXPECT_EQ(config.client().version(), std::string(base::BuildVersionText()));
  EXPECT_EQ(config.client().latest_version(), "9.9.9");
  std::vector<std::string> linters;
  for (const tut_check::LinterConfig& linter : config.linters()) {
    EXPECT_TRUE(linter.enabled());
    EXPECT_EQ(linter.latest_version(), "");
    linters.push_back(linter.name() + "@" + linter.version());
  }
  // The config enables words before quiet, yet the result is in name order. Nothing follows the
  // "@" because these definitions set no version.
  EXPECT_THAT(linters, ElementsAre("quiet@", "words@"));
  // A lookup without a value becomes an empty string in the message.
  EXPECT_EQ(MakeCheckConfig(*session_->GetLintContext(),
                            [] { return std::optional<std::string>(); })
                .client()
                .latest_version(),
            "");
}

TEST_F(TryUploadTest, DumpWithoutUploadWritesTheRecordOnly) {
  const std::filesystem::path dump = scratch_.path() / "dump.bin";
  Runner& runner = Linted(std::nullopt, dump.string());
  // Removes whatever the session may already have written to the dump path, so the file read below
  // must come from TryUploadLintResults().
  std::filesystem::remove(dump);
  EXPECT_EQ(TryUploadLintResults(runner), "");
  EXPECT_TRUE(IsTheRunnersRecord(base::ReadRegularFile(dump), runner));
  EXPECT_TRUE(backend_.order.empty());
}

}  // namespace
}  // namespace torvy::cli::lint
