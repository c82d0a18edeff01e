// The check run of a check against a code-host REST API and a backend of the
// test's own on 127.0.0.1.
#include "torvy/cli/lint/run/github_check_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/file.h"
#include "torvy/base/net/test_raw_server.h"
#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/clients/edge_testing.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/github/code_host.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"

namespace torvy::cli::lint {
namespace {

namespace gcr_pb = proto::v1;
namespace gcr_check = services::check::proto::v1;
using ::testing::HasSubstr;
using ::testing::Not;

// The two tokens are distinctive texts, so that tests can search error messages and captured logs
// for them and tell which one was sent.
constexpr char kGcrHostToken[] = "ghp-secret-host-token";
constexpr char kGcrApiToken[] = "api-secret-org-token";

// A code-host REST API that opens check run 42 and records every request;
// the PATCHes whose 0-based index is in `failing_patches` answer 500.
class GcrFakeHost {
 public:
  // The handler reads create_status, create_body and failing_patches anew for each request, so a
  // test may set them after building the host, as long as it does so before opening a run.
  GcrFakeHost()
      : server_([this](const net::testing::RawRequest& request) {
          const std::lock_guard lock(mutex_);
          if (request.method == "POST") {
            return net::testing::RawReply{
                net::testing::Answer(create_status, create_body)};
          }
          // The counter goes up for each PATCH, whether it is answered 200 or 500, and the
          // creating POST is not counted. With failing_patches = {1}, the first PATCH succeeds and
          // the second one fails.
          const bool fail = failing_patches.count(patches_++) > 0;
          return net::testing::RawReply{
              fail ? net::testing::Answer(500, R"({"message":"boom"})")
                   : net::testing::Answer(200, "{}")};
        }) {
    // The origin is known only once server_ exists, hence the assignment in the body. Runs opened
    // while this host lives send their REST calls to it, so the host has to be built before
    // Open().
    env_.Set("TORVY_GITHUB_API_URL", server_.Origin());
  }

  // Method, target and parsed body of each request, in order.
  struct Seen {
    std::string method;
    std::string target;
    nlohmann::json body;
    std::string authorization;
  };
  // Parses the bodies afresh on each call and returns copies, so a result taken earlier does not
  // grow with later requests. A body that is not valid JSON makes the parse throw and fails the
  // test.
  std::vector<Seen> Requests() const {
    std::vector<Seen> seen;
    for (const net::testing::RawRequest& request : server_.requests()) {
      seen.push_back({request.method, request.target,
                      request.body.empty()
                          ? nlohmann::json()
                          : nlohmann::json::parse(request.body),
                      request.Field("Authorization")});
    }
    return seen;
  }

  int create_status = 201;
  std::string create_body = R"({"id": 42, "name": "x"})";
  std::set<int> failing_patches;

 private:
  std::mutex mutex_;
  int patches_ = 0;
  context::testing::EnvOverride env_;
  // Declared last and therefore destroyed first, while the mutex, the counter and the settings
  // that its handler uses still exist.
  net::testing::RawHttpServer server_;
};

gcr_pb::LandingState::FileIssue GcrIssue(gcr_pb::IssueClass issue_class,
                                         const std::string& file = "src/a.sh",
                                         uint64_t line = 3) {
  gcr_pb::LandingState::FileIssue issue;
  issue.set_file(file);
  issue.set_line(line);
  issue.set_message("Double quote");
  issue.set_linter("shellcheck");
  issue.set_code("SC2086");
  issue.set_level(gcr_pb::LEVEL_HIGH);
  issue.set_issue_class(issue_class);
  return issue;
}

// Issue i gets file "f<i>.sh" and line i + 1, so the line number tells an annotation's position in
// the report. The passing flag is independent of the number of issues, which lets a test combine
// new issues with a passing report.
gcr_pb::ContinuousIntegrationReport GcrReport(int new_issues, bool passing) {
  gcr_pb::ContinuousIntegrationReport report;
  for (int i = 0; i < new_issues; ++i) {
    *report.mutable_landing_state()->add_issues() = GcrIssue(
        gcr_pb::ISSUE_CLASS_NEW, "f" + std::to_string(i) + ".sh", i + 1);
  }
  report.set_is_passing(passing);
  // The two contents differ, so an expectation on the summary also shows which of them was
  // published.
  report.set_short_markdown_content("short summary");
  report.set_content("long content");
  return report;
}

class GithubCheckRunTest : public ::testing::Test {
 protected:
  // The environment is set before the AppContext is built, so that anything it reads from there
  // already has the test's values. The title variable is unset on purpose, because a value
  // inherited from the caller would change the expected names.
  GithubCheckRunTest() {
    env_.Set("TORVY_GITHUB_CHECK_RUN_TITLE", std::nullopt);
    env_.Set("TORVY_DOCS_URL", "http://127.0.0.1:1/docs");
    env_.Set("TORVY_API_ADDRESS", backend_.address());
    env_.Set("TORVY_CACHE", (scratch_.path() / "cache").string());
    env_.Set("HOME", (scratch_.path() / "home").string());
    context_ = std::make_unique<context::AppContext>(
        nullptr, context::RunMode::kClient, context::RepoKind::kNone);
    // Output() is compared with plain literals, so colouring is turned off.
    context_->color = 0;
    // The context's own output is the process's standard output, which must
    // stay open: it is swapped out, not replaced.
    std::swap(context_->out, output_);
  }
  // Undoes the constructor's swap. It has to happen in the destructor body, because output_ is
  // declared after context_ and is destroyed before it.
  ~GithubCheckRunTest() override { std::swap(context_->out, output_); }

  // The check-run id stays 0 and the label empty, so backend tests that need a known run have to
  // set the id themselves.
  GithubCheckRunOptions Options(bool via_backend = false) const {
    GithubCheckRunOptions options;
    options.via_backend = via_backend;
    options.head_sha = "0123abcd";
    options.repo.host = "github.com";
    options.repo.owner = "acme";
    options.repo.name = "tools";
    options.github_token = kGcrHostToken;
    options.details_url = "http://127.0.0.1:1/run/7";
    return options;
  }

  // The caller owns the run and decides when its destructor acts. In Open(...)->Publish(...) the
  // run is destroyed at the end of that statement, so requests read afterwards include any that
  // the destructor made.
  std::unique_ptr<GithubCheckRun> Open(GithubCheckRunOptions options) {
    return std::make_unique<GithubCheckRun>(std::move(options), *context_,
                                            kGcrApiToken);
  }

  // Flushes first, so that text still held in the stream's buffer is part of what is read back.
  std::string Output() {
    context_->out.Flush();
    return context_->out.ReadAll();
  }

  base::AutoDeleteDir scratch_ = base::AutoDeleteDir::Create("gcr");
  context::testing::EnvOverride env_;
  clients::testing::FakeEdgeServer backend_;
  std::unique_ptr<context::AppContext> context_;
  base::File output_ = base::File::TempFile();
};

// Covers how the title variable and the label combine. An empty title variable is kept rather than
// replaced by the default, and an empty details URL is sent as an empty string instead of being
// left out.
TEST_F(GithubCheckRunTest, CreatesTheRunWithItsNameAndDetails) {
  struct Case {
    std::string name;
    std::optional<std::string> title_env;
    std::string label;
    std::string details_url;
    std::string expected_name;
    std::string expected_title;
  };
  for (const Case& c : {
           Case{"default", std::nullopt, "", "http://d/1", "Torvy Check",
                "Torvy Check"},
           Case{"label", std::nullopt, "lint", "http://d/1",
                "Torvy Check [lint]", "Torvy Check"},
           Case{"own title", "Nightly", "lint", "", "Nightly [lint]",
                "Nightly"},
           Case{"empty title", "", "", "", "", ""},
       }) {
    SCOPED_TRACE(c.name);
    env_.Set("TORVY_GITHUB_CHECK_RUN_TITLE", c.title_env);
    // A new host for each case keeps the requests apart. It is declared before the run and so
    // outlives it, which the run's closing request depends on.
    GcrFakeHost host;
    GithubCheckRunOptions options = Options();
    options.label = c.label;
    options.details_url = c.details_url;
    auto run = Open(options);
    EXPECT_EQ(run->open_id(), 42u);

    const auto requests = host.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/repos/acme/tools/check-runs");
    EXPECT_EQ(requests[0].authorization,
              std::string("Bearer ") + kGcrHostToken);
    const nlohmann::json expected = {{"name", c.expected_name},
                                     {"head_sha", "0123abcd"},
                                     {"details_url", c.details_url},
                                     {"status", "in_progress"},
                                     {"output",
                                      {{"summary", "🏃 Running..."},
                                       {"title", c.expected_title},
                                       {"text", CheckRunHelpText()}}}};
    // Comparing the whole body also catches a field that should not be there.
    EXPECT_EQ(requests[0].body, expected);
    // The code-host route prints nothing; the success lines belong to the backend route.
    EXPECT_EQ(Output(), "");
    // Completes the run, so that its destructor does not go on to send a failure update at the end
    // of the case.
    run->Publish(GcrReport(0, true), true);
  }
}

TEST_F(GithubCheckRunTest, HelpTextPointsIntoTheDocumentationSite) {
  EXPECT_EQ(CheckRunHelpText(),
            "To reproduce and test locally, run:\n`torvy check`\n\nFor help "
            "resolving these issues, see our docs on [running on PRs]("
            "http://127.0.0.1:1/docs/check/github-integration"
            "#checking-pull-requests) or [debugging Torvy Check]("
            "http://127.0.0.1:1/docs/check/debugging)");
  // An empty variable counts as unset here, unlike the title variable, where empty is a value of
  // its own.
  env_.Set("TORVY_DOCS_URL", "");
  EXPECT_THAT(CheckRunHelpText(),
              HasSubstr("(https://docs.torvy.dev/check/debugging)"));
}

// 120 issues need a partly filled last batch, 50 fill exactly one and must not be followed by an
// empty one, and 0 need no batch at all.
TEST_F(GithubCheckRunTest, AnnotationsGoInBatchesOfFiftyThenTheConclusion) {
  struct Case {
    int issues;
    bool passing;
    std::vector<size_t> batches;
  };
  for (const Case& c : {Case{120, false, {50, 50, 20}}, Case{0, true, {}},
                        Case{50, false, {50}}}) {
    SCOPED_TRACE(c.issues);
    GcrFakeHost host;
    {
      auto run = Open(Options());
      run->Publish(GcrReport(c.issues, c.passing), true);
      // An id of 0 after publishing is what keeps the destructor from sending a second, failing
      // conclusion.
      EXPECT_EQ(run->open_id(), 0u);
    }
    const auto requests = host.Requests();
    // Creation, the batches, the final update; nothing at destruction.
    ASSERT_EQ(requests.size(), c.batches.size() + 2);
    int first_line = 1;
    for (size_t i = 0; i < c.batches.size(); ++i) {
      const auto& batch = requests[i + 1];
      EXPECT_EQ(batch.method, "PATCH");
      EXPECT_EQ(batch.target, "/repos/acme/tools/check-runs/42");
      // A status or conclusion in a batch could complete the run before the remaining annotations
      // have arrived.
      EXPECT_FALSE(batch.body.contains("status"));
      EXPECT_FALSE(batch.body.contains("conclusion"));
      const nlohmann::json& output = batch.body["output"];
      EXPECT_EQ(output["summary"], "🏃 Running...");
      EXPECT_EQ(output["title"], "Torvy Check");
      EXPECT_EQ(output["text"], "");
      ASSERT_EQ(output["annotations"].size(), c.batches[i]);
      // In walk order across batches.
      EXPECT_EQ(output["annotations"][0]["start_line"], first_line);
      first_line += static_cast<int>(c.batches[i]);
    }
    const nlohmann::json& last = requests.back().body;
    EXPECT_EQ(last["status"], "completed");
    EXPECT_EQ(last["conclusion"], c.passing ? "success" : "failure");
    // Equality with exactly three keys also shows that the final update repeats no annotations.
    EXPECT_EQ(last["output"], nlohmann::json({{"summary", "short summary"},
                                              {"title", "Torvy Check"},
                                              {"text", CheckRunHelpText()}}));
  }
}

// The issue is put into the unformatted-files list, which shows that this list follows the same
// class rules as ordinary issues; the next test uses the ordinary list.
TEST_F(GithubCheckRunTest, AnnotationOfEachIssueClass) {
  struct Case {
    gcr_pb::IssueClass issue_class;
    bool new_only;
    std::optional<std::string> message;  // none: not annotated
  };
  for (const Case& c : {
           Case{gcr_pb::ISSUE_CLASS_UNSPECIFIED, true, "Double quote"},
           Case{gcr_pb::ISSUE_CLASS_UNFORMATTED, true, "Double quote"},
           Case{gcr_pb::ISSUE_CLASS_NEW, true, "[new] Double quote"},
           Case{gcr_pb::ISSUE_CLASS_EXISTING, false, "[existing] Double quote"},
           Case{gcr_pb::ISSUE_CLASS_EXISTING, true, std::nullopt},
           Case{gcr_pb::ISSUE_CLASS_FIXED, false, std::nullopt},
           Case{gcr_pb::ISSUE_CLASS_FAILURE, true,
                "Internal shellcheck failure, check CI log for details"},
       }) {
    SCOPED_TRACE(gcr_pb::IssueClass_Name(c.issue_class) +
                 (c.new_only ? " new only" : ""));
    GcrFakeHost host;
    gcr_pb::ContinuousIntegrationReport report = GcrReport(0, false);
    *report.mutable_landing_state()->add_unformatted_files() =
        GcrIssue(c.issue_class);
    Open(Options())->Publish(report, c.new_only);
    const auto requests = host.Requests();
    if (!c.message) {
      // Even without an annotation the run is still completed, only no batch goes out.
      ASSERT_EQ(requests.size(), 2u);  // creation and the final update
      continue;
    }
    // Creation, one batch with the single annotation, and the final update.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].body["output"]["annotations"],
              nlohmann::json::array({{{"path", "src/a.sh"},
                                      {"start_line", 3},
                                      {"end_line", 3},
                                      {"annotation_level", "failure"},
                                      {"message", *c.message},
                                      {"title", "shellcheck(SC2086)"}}}));
  }
}

TEST_F(GithubCheckRunTest, LevelLineAndTitleOfAnAnnotation) {
  struct Case {
    gcr_pb::Level level;
    std::string code;
    uint64_t line;
    std::string annotation_level;
    std::string title;
    uint64_t annotated_line;
  };
  for (const Case& c : {
           Case{gcr_pb::LEVEL_UNSPECIFIED, "", 0, "failure", "shellcheck", 1},
           Case{gcr_pb::LEVEL_HIGH, "X1", 9, "failure", "shellcheck(X1)", 9},
           Case{gcr_pb::LEVEL_NONE, "", 1, "failure", "shellcheck", 1},
           Case{gcr_pb::LEVEL_MEDIUM, "", 2, "warning", "shellcheck", 2},
           Case{gcr_pb::LEVEL_LOW, "", 2, "notice", "shellcheck", 2},
           Case{gcr_pb::LEVEL_NOTE, "", 2, "notice", "shellcheck", 2},
       }) {
    SCOPED_TRACE(gcr_pb::Level_Name(c.level));
    GcrFakeHost host;
    gcr_pb::ContinuousIntegrationReport report = GcrReport(0, false);
    gcr_pb::LandingState::FileIssue issue =
        GcrIssue(gcr_pb::ISSUE_CLASS_UNSPECIFIED, "./b/../c.py", c.line);
    // Replaces the defaults of GcrIssue(). An empty code must give a title without parentheses.
    issue.set_level(c.level);
    issue.set_code(c.code);
    *report.mutable_landing_state()->add_issues() = issue;
    Open(Options())->Publish(report, true);
    const auto requests = host.Requests();
    ASSERT_EQ(requests.size(), 3u);
    const nlohmann::json& annotation =
        requests[1].body["output"]["annotations"][0];
    EXPECT_EQ(annotation["path"], "c.py");
    EXPECT_EQ(annotation["start_line"], c.annotated_line);
    EXPECT_EQ(annotation["end_line"], c.annotated_line);
    EXPECT_EQ(annotation["annotation_level"], c.annotation_level);
    EXPECT_EQ(annotation["title"], c.title);
    // Issues are reported by line only, so the column key has to be absent rather than null or 0.
    EXPECT_FALSE(annotation.contains("start_column"));
  }
}

// The bad issue comes after three good ones. Sending while walking could let the good ones out
// first, so this pins down that the walk finishes before the first request.
TEST_F(GithubCheckRunTest, BadIssueEndsPublishBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    std::string file;
    int level;
    std::string error;
  };
  for (const Case& c : {
           // 77 is not a listed level. The cast and the setter let it through, and it is refused
           // only when the level is translated for the annotation.
           Case{"level", "a.sh", 77, "unspecified annotation level"},
           Case{"absolute path", "/etc/passwd", gcr_pb::LEVEL_HIGH, ""},
           Case{"escaping path", "../x.sh", gcr_pb::LEVEL_HIGH, ""},
       }) {
    SCOPED_TRACE(c.name);
    GcrFakeHost host;
    gcr_pb::ContinuousIntegrationReport report = GcrReport(3, true);
    gcr_pb::LandingState::FileIssue issue =
        GcrIssue(gcr_pb::ISSUE_CLASS_NEW, c.file);
    issue.set_level(static_cast<gcr_pb::Level>(c.level));
    *report.mutable_landing_state()->add_issues() = issue;
    {
      auto run = Open(Options());
      try {
        run->Publish(report, true);
        ADD_FAILURE() << "Publish did not throw";
      } catch (const std::runtime_error& error) {
        if (!c.error.empty()) {
          EXPECT_EQ(std::string(error.what()), c.error);
        }
      }
    }
    // Creation, then only the destructor's failure.
    const auto requests = host.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The report itself says passing, so this failure can only come from the destructor.
    EXPECT_EQ(requests[1].body["conclusion"], "failure");
    EXPECT_FALSE(requests[1].body["output"].contains("annotations"));
  }
}

// Three ways to leave a run open. The report passes in each publishing case, so a failure
// conclusion proves that the last request came from the destructor.
TEST_F(GithubCheckRunTest, UnfinishedRunIsClosedAsFailed) {
  env_.Set("TORVY_GITHUB_CHECK_RUN_TITLE", "Nightly");
  struct Case {
    std::string name;
    std::set<int> failing_patches;
    bool publish;
    size_t requests;
  };
  for (const Case& c : {
           Case{"check threw before publishing", {}, false, 2},
           Case{"a batch failed", {1}, true, 4},
           Case{"the final update failed", {3}, true, 6},
       }) {
    SCOPED_TRACE(c.name);
    GcrFakeHost host;
    host.failing_patches = c.failing_patches;
    {
      auto run = Open(Options());
      if (c.publish) {
        try {
          run->Publish(GcrReport(120, true), true);
          ADD_FAILURE() << "Publish did not throw";
        } catch (const github::GitHubException& error) {
          EXPECT_THAT(error.what(), HasSubstr("GitHub Error:500 Body:"));
        }
      }
    }
    // Read after the inner scope has ended, so the destructor's request is included.
    const auto requests = host.Requests();
    ASSERT_EQ(requests.size(), c.requests);
    const nlohmann::json& last = requests.back().body;
    EXPECT_EQ(requests.back().target, "/repos/acme/tools/check-runs/42");
    EXPECT_EQ(last["status"], "completed");
    EXPECT_EQ(last["conclusion"], "failure");
    // The failure summary is fixed; the title is the run's.
    EXPECT_EQ(last["output"], nlohmann::json({{"summary", "Torvy Check failed"},
                                              {"title", "Nightly"},
                                              {"text", CheckRunHelpText()}}));
  }
}

// Covers both a refused request and an accepted one whose answer has no id. The second case needs
// its own check, because its status alone looks like success.
TEST_F(GithubCheckRunTest, RefusedCreationThrowsWithoutTheToken) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  for (
      const Case& c : {
          Case{
              403, R"({"message":"Resource not accessible"})",
              R"(GitHub Error:403 Body:{"message":"Resource not accessible"})"},
          Case{201, R"({"message":"no id"})", "no check run id"},
      }) {
    SCOPED_TRACE(c.status);
    GcrFakeHost host;
    host.create_status = c.status;
    host.create_body = c.body;
    // The capture has to exist before the run is opened, since the log lines of interest are
    // written during construction.
    base::LogCapture log;
    try {
      Open(Options());
      ADD_FAILURE() << "construction did not throw";
    } catch (const github::GitHubException& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.error));
      EXPECT_THAT(error.what(), Not(HasSubstr(kGcrHostToken)));
    }
    // The destructor does not run for an object whose constructor threw, so no closing update
    // follows the failed creation.
    EXPECT_EQ(host.Requests().size(), 1u);
    EXPECT_THAT(log.text(), Not(HasSubstr(kGcrHostToken)));
  }
}

// --- backend mode ------------------------------------------------------------

TEST_F(GithubCheckRunTest, BackendWithoutIdSendsOnlyTheCompletion) {
  auto run = Open(Options(/*via_backend=*/true));
  // Without an id the constructor has nothing to mark, so the completion is the first and only
  // call.
  EXPECT_TRUE(backend_.service.check_updates.empty());
  run->Publish(GcrReport(1, false), true);
  ASSERT_EQ(backend_.service.check_updates.size(), 1u);
  const gcr_check::UpdateGitHubPrCheckRequest& sent =
      backend_.service.check_updates[0];
  // An absent id and an id of 0 are different here, so the test asks for presence and not for a
  // value.
  EXPECT_FALSE(sent.has_check_run_id());
  EXPECT_EQ(sent.pr_head_sha().full(), "0123abcd");
  EXPECT_EQ(sent.repo().host(), "github.com");
  EXPECT_EQ(sent.repo().owner(), "acme");
  EXPECT_EQ(sent.repo().name(), "tools");
  EXPECT_EQ(sent.status(), gcr_check::CHECK_RUN_PR_STATUS_COMPLETED);
  EXPECT_EQ(sent.conclusion(), gcr_check::CHECK_RUN_CONCLUSION_FAILURE);
  EXPECT_EQ(sent.details_url(), "");
  EXPECT_EQ(sent.output().summary(), "short summary\n" + CheckRunHelpText());
  ASSERT_EQ(sent.output().annotations_size(), 1);
  const gcr_check::Annotation& annotation = sent.output().annotations(0);
  EXPECT_EQ(annotation.path(), "f0.sh");
  // Checks the numeric translation between the two level enums, which would go wrong if either one
  // were reordered.
  EXPECT_EQ(annotation.annotation_level(), gcr_check::ANNOTATION_LEVEL_FAILURE);
  EXPECT_EQ(annotation.message(), "[new] Double quote");
  EXPECT_EQ(annotation.title(), "shellcheck(SC2086)");
  EXPECT_EQ(Output(),
            "✔ Uploaded 1 annotation to GitHub for commit 0123abcd\n");
  ASSERT_EQ(backend_.service.calls["UpdateGitHubPrCheck"].size(), 1u);
  // The API token is expected in the call's metadata and not in the request message.
  EXPECT_EQ(backend_.service.calls["UpdateGitHubPrCheck"][0]
                .find("x-api-token")
                ->second,
            kGcrApiToken);
}

// Follows one run through both updates. The id is sent twice, whereas the details URL belongs to
// the first update and the commit hash to the second.
TEST_F(GithubCheckRunTest, BackendWithIdMarksTheRunInProgress) {
  GithubCheckRunOptions options = Options(/*via_backend=*/true);
  options.check_run_id = 9001;
  base::LogCapture log;
  {
    auto run = Open(options);
    ASSERT_EQ(backend_.service.check_updates.size(), 1u);
    const gcr_check::UpdateGitHubPrCheckRequest& sent =
        backend_.service.check_updates[0];
    EXPECT_EQ(sent.check_run_id(), 9001u);
    EXPECT_EQ(sent.details_url(), "http://127.0.0.1:1/run/7");
    EXPECT_EQ(sent.status(), gcr_check::CHECK_RUN_PR_STATUS_IN_PROGRESS);
    EXPECT_EQ(sent.output().title(), "Torvy Check");
    EXPECT_EQ(sent.output().summary(), "🏃 Running...");
    EXPECT_FALSE(sent.has_pr_head_sha());
    EXPECT_EQ(Output(), "✔ Set check run in progress for commit 0123abcd\n");
    run->Publish(GcrReport(0, true), true);
  }
  // Published, then nothing at destruction.
  ASSERT_EQ(backend_.service.check_updates.size(), 2u);
  EXPECT_EQ(backend_.service.check_updates[1].check_run_id(), 9001u);
  EXPECT_EQ(backend_.service.check_updates[1].conclusion(),
            gcr_check::CHECK_RUN_CONCLUSION_SUCCESS);
  // A count of 0 takes the plural form, like any count other than 1.
  EXPECT_THAT(Output(),
              HasSubstr("✔ Uploaded 0 annotations to GitHub for commit "));
  // The trace dump shows the request, never a token.
  EXPECT_THAT(log.text(), HasSubstr("UpdateGithubPrCheckRequest\n"));
  EXPECT_THAT(log.text(), Not(HasSubstr(kGcrApiToken)));
  EXPECT_THAT(log.text(), Not(HasSubstr(kGcrHostToken)));
}

// Existing issues are hidden by new_only but still counted. In the fourth case 5 new issues and 1
// failed linter give 6 annotations, while the failed linter and the task failure add up to the 2
// in the headline. A task failure alone adds no annotation, as the last case shows.
TEST_F(GithubCheckRunTest, BackendHeadlineCountsNewExistingAndFailures) {
  struct Case {
    int new_issues;
    int existing;
    int failed_linters;
    int task_failures;
    std::string headline;
    int annotations;
  };
  for (const Case& c : {
           Case{1, 4, 0, 0, "1 new issue (4 pre-existing)", 1},
           Case{3, 0, 0, 0, "3 new issues (0 pre-existing)", 3},
           Case{0, 4, 0, 0, "No new issues (4 pre-existing)", 0},
           Case{5, 4, 1, 1, "2 unexpected failures", 6},
           Case{0, 0, 0, 1, "1 unexpected failure", 0},
       }) {
    SCOPED_TRACE(c.headline);
    // The backend is shared by all cases of the fixture, so updates of the previous case have to
    // be dropped before counting.
    backend_.service.check_updates.clear();
    gcr_pb::ContinuousIntegrationReport report = GcrReport(c.new_issues, false);
    auto* state = report.mutable_landing_state();
    for (int i = 0; i < c.existing; ++i) {
      *state->add_issues() = GcrIssue(gcr_pb::ISSUE_CLASS_EXISTING);
    }
    for (int i = 0; i < c.failed_linters; ++i) {
      *state->add_issues() = GcrIssue(gcr_pb::ISSUE_CLASS_FAILURE);
    }
    *state->add_issues() = GcrIssue(gcr_pb::ISSUE_CLASS_FIXED);
    for (int i = 0; i < c.task_failures; ++i) state->add_task_failures();
    Open(Options(/*via_backend=*/true))->Publish(report, /*new_only=*/true);
    ASSERT_EQ(backend_.service.check_updates.size(), 1u);
    EXPECT_EQ(backend_.service.check_updates[0].output().title(), c.headline);
    EXPECT_EQ(backend_.service.check_updates[0].output().annotations_size(),
              c.annotations);
  }
}

TEST_F(GithubCheckRunTest, BackendErrorStatusBecomesAUserError) {
  struct Case {
    bool at_construction;
    grpc::Status status;
    std::string error;
  };
  for (const Case& c : {
           Case{true, grpc::Status(grpc::StatusCode::NOT_FOUND, "no such run"),
                "[NOT_FOUND] no such run"},
           Case{false,
                grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad token"),
                "[UNAUTHENTICATED] bad token"},
       }) {
    SCOPED_TRACE(c.error);
    backend_.service.scripts["UpdateGitHubPrCheck"] = {c.status};
    GithubCheckRunOptions options = Options(/*via_backend=*/true);
    // With id 5 the constructor makes the first call and receives the scripted status. With id 0
    // it makes none, so the same script reaches Publish() instead.
    options.check_run_id = c.at_construction ? 5 : 0;
    try {
      Open(options)->Publish(GcrReport(1, true), true);
      ADD_FAILURE() << "nothing thrown";
    } catch (const base::UserException& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
    // The upload message is printed only after the call has succeeded, so a failed call must not
    // leave it in the output.
    EXPECT_THAT(Output(), Not(HasSubstr("Uploaded")));
  }
}

}  // namespace
}  // namespace torvy::cli::lint
