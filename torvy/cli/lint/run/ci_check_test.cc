// The CI mode against a scripted session: upload, judgement, waiver, the
// report file, failure details and the check-run error line.
#include "torvy/cli/lint/run/ci_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/file.h"
#include "torvy/cli/lint/definition/client_options.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/lint/run/check_session_fake.h"

namespace torvy::cli::lint {
namespace {

using session_testing::ScriptedCheckSession;

// One new, high-level issue is enough to make the check fail. Tests search the output for its
// message, so changing that text means changing them too.
LandingState FailingCiState() {
  LandingState state;
  LandingState::FileIssue issue;
  issue.file = base::RelativePath("run.sh");
  issue.line = 2;
  issue.linter = "shellcheck";
  issue.message = "Double quote to prevent globbing";
  issue.level = Level::kHigh;
  issue.issue_class = IssueClass::kNew;
  state.compare_to_upstream = true;
  state.issues.push_back(issue);
  return state;
}

// Runs CiCheck() against members that a test sets up first: the scripted session, the environment
// map and the check-run opener. These members live for the whole test, so a loop over several
// cases must reset what an earlier round left in them.
class CiCheckTest : public ::testing::Test {
 protected:
  struct Outcome {
    // CiCheck() returns 0 or 1, so -1 can only mean that no result was stored.
    int code = -1;
    std::string output;
    LandingState state;
    int waiver_queries = 0;
  };

  // Replaces the session's state, runs the check on temporary files and reads back what was
  // written. Colour is off, so expected output can be compared as plain text.
  Outcome RunCi(const LandingState& state, const ClientOptions& options,
                bool waive = false, bool json = false) {
    session_.state = state;
    base::File in = base::File::TempFile();
    base::File out = base::File::TempFile();
    CheckIo io{.in = in, .out = out, .color = 0, .json = json};
    Outcome outcome;
    // The lambdas hold references to the local `outcome` and to the fixture. That is enough
    // because CiCheck() calls them before it returns.
    CiHooks hooks{
        .env = [this](std::string_view name) -> std::optional<std::string> {
          auto it = env_.find(std::string(name));
          if (it == env_.end()) return std::nullopt;
          return it->second;
        },
        .waived =
            [&outcome, waive] {
              ++outcome.waiver_queries;
              return waive;
            },
        .open_check_run = open_check_run_};
    // The state inside `outcome` is the output argument, so a test sees what CiCheck() filled in
    // rather than what it was handed.
    outcome.code = CiCheck(io, session_, options, hooks, outcome.state);
    out.Flush();
    outcome.output = out.ReadAll();
    return outcome;
  }

  ScriptedCheckSession session_;
  std::map<std::string, std::string> env_;
  // Empty unless a test assigns it, in which case CiCheck() skips opening even if the options
  // request a check run.
  std::function<std::unique_ptr<CheckRunPublisher>()> open_check_run_;
  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("ci");
};

// The state would fail a normal run, yet the code is 0 because uploading returns before any
// judgement. The 3 in the message comes from the scripted session's upload, not from the single
// issue passed in.
TEST_F(CiCheckTest, UploadPrintsOnlyItsMessage) {
  ClientOptions options;
  options.upload = true;
  const Outcome outcome = RunCi(FailingCiState(), options);
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.output, "✔ Uploaded 3 issues\n");
  EXPECT_EQ(session_.log, (std::vector<std::string>{"lint", "upload"}));
}

TEST_F(CiCheckTest, ExitCodeFollowsThePassRuleAndTheWaiver) {
  struct Case {
    std::string name;
    bool failing;
    std::string token;
    std::string commit;
    // `waive` is what the hook would answer if asked, and `queries` is how often it is expected to
    // be asked. Keeping them apart shows the difference between a refused waiver and one never
    // requested.
    bool waive;
    int code;
    int queries;
  };
  // The first row would be waived but passes already, so the host is not asked. The last two rows
  // would be waived too, but lack a token or a commit: no query is made and the code stays 1.
  for (const Case& c : {
           Case{"passing asks no host", false, "tok", "abc", true, 0, 0},
           Case{"failing without waiver", true, "tok", "abc", false, 1, 1},
           Case{"failing but waived", true, "tok", "abc", true, 0, 1},
           Case{"no token, no query", true, "", "abc", true, 1, 0},
           Case{"no commit, no query", true, "tok", "", true, 1, 0},
       }) {
    SCOPED_TRACE(c.name);
    ClientOptions options;
    options.github_token = c.token;
    options.github_commit = c.commit;
    // Every case writes to the same path, so each round also relies on the previous report being
    // replaced completely.
    options.github_annotate_file = dir_.path() / "report.pb";
    const Outcome outcome =
        RunCi(c.failing ? FailingCiState() : LandingState(), options, c.waive);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.waiver_queries, c.queries);
    EXPECT_EQ(outcome.state.issues.size(), c.failing ? 1u : 0u);

    base::File file =
        base::File::Open(*options.github_annotate_file, O_RDONLY, "rb");
    proto::v1::ContinuousIntegrationReport report;
    ASSERT_TRUE(report.ParseFromString(file.ReadAll()));
    // The report's verdict must match the exit code. In the "failing but waived" row it is true
    // while the issue count checked next is still 1: a waiver changes the verdict, not the
    // findings.
    EXPECT_EQ(report.is_passing(), c.code == 0);
    EXPECT_EQ(report.landing_state().issues_size(), c.failing ? 1 : 0);
    EXPECT_FALSE(report.content().empty());
    EXPECT_FALSE(report.short_markdown_content().empty());
    // RunCi() passes colour 0, so an escape sequence in the full content can only come from the
    // report's own rendering and not from the console setting.
    if (c.failing) {
      EXPECT_NE(report.content().find("Double quote to prevent globbing"),
                std::string::npos);
      // Styled for the full rendering, plain for the short one.
      EXPECT_NE(report.content().find("\x1b["), std::string::npos);
      EXPECT_EQ(report.short_markdown_content().find("\x1b["),
                std::string::npos);
    }
  }
}

TEST_F(CiCheckTest, TextAndJsonResults) {
  const Outcome text = RunCi(FailingCiState(), ClientOptions());
  EXPECT_NE(text.output.find("Double quote to prevent globbing"),
            std::string::npos)
      << text.output;
  // An object's opening brace and quote would show that JSON had leaked into the text mode.
  EXPECT_EQ(text.output.find("{\""), std::string::npos);

  const Outcome json =
      RunCi(FailingCiState(), ClientOptions(), false, /*json=*/true);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test:
  // nothing may be printed before the JSON.
  EXPECT_EQ(json.output.rfind("{\"issues\":[", 0), 0u) << json.output;
  // The first newline is also the last character, so the JSON is a single line and no text results
  // follow it.
  EXPECT_EQ(json.output.find('\n'), json.output.size() - 1);
  EXPECT_EQ(json.code, 1);
}

TEST_F(CiCheckTest, FailureDetailsArePrintedOnceAndRemoved) {
  // The first round must remove the detail file, and the second creates it again under the same
  // name. Clearing the environment makes the second round run without the GitHub Actions variable.
  for (const bool github : {true, false}) {
    SCOPED_TRACE(github);
    env_.clear();
    if (github) env_["GITHUB_ACTIONS"] = "true";
    const auto detail = dir_.path() / "x1y2z.yaml";
    {
      base::File file = base::File::Open(detail, O_WRONLY | O_CREAT, "wb");
      file.Write("report: boom\n");
    }
    LandingState state;
    // There are no issues here, so the exit code of 1 comes from the task failures alone. The
    // second failure names a file that was never created and must be passed over without an error.
    state.task_failures = {{"black", "crashed", detail},
                           {"gone", "crashed", dir_.path() / "none.yaml"}};
    const Outcome outcome = RunCi(state, ClientOptions());
    EXPECT_EQ(outcome.code, 1);
    // The leading newline is the separator written before the first failure. In the plain form the
    // two closing newlines are the file's own and the one added after it; in the GitHub form the
    // end marker stands between them.
    const std::string expected =
        github
            ? "\n::group::" + detail.string() + "\nreport: boom\n::endgroup::\n"
            : "\n# " + detail.string() + "\nreport: boom\n\n";
    EXPECT_NE(outcome.output.find(expected), std::string::npos)
        << outcome.output;
    EXPECT_FALSE(std::filesystem::exists(detail));
  }
}

// A check run that records what it was given and fails where told to.
struct CiRunRecord {
  // Holds the order of opening, linting, publishing and closing in one list. The record lives
  // outside the fake because CiCheck() has destroyed the check run by the time the test looks.
  std::vector<std::string> events;
  bool passing = false;
  bool new_only = false;
  // Stays -1 until Publish() runs, so an unpublished report differs from one with no issues.
  int issues = -1;
};

// Logs its own construction and destruction, so the place of "close" in the list shows when
// CiCheck() let go of it. The record is held by reference and must outlive the object.
class CiFakeCheckRun : public CheckRunPublisher {
 public:
  CiFakeCheckRun(CiRunRecord& record, bool fail_publish)
      : record_(record), fail_publish_(fail_publish) {
    record_.events.push_back("open");
  }
  ~CiFakeCheckRun() override { record_.events.push_back("close"); }
  void Publish(const proto::v1::ContinuousIntegrationReport& report,
               bool new_only) override {
    record_.events.push_back("publish");
    record_.passing = report.is_passing();
    record_.new_only = new_only;
    record_.issues = report.landing_state().issues_size();
    // Thrown after the values are stored, so the failing case can still check which report was
    // handed over.
    if (fail_publish_) throw std::runtime_error("GitHub Error:500 Body:{}");
  }

 private:
  CiRunRecord& record_;
  bool fail_publish_;
};

TEST_F(CiCheckTest, CheckRunIsOpenedBeforeLintingAndPublishedAfter) {
  // The two opening failures differ in what is thrown: a standard exception with a message, or a
  // value that carries none.
  enum class CiFailAt { kNowhere, kOpen, kOpenUnknown, kPublish };
  struct Case {
    std::string name;
    bool failing;
    CiFailAt fail_at;
    std::vector<std::string> events;
    std::string error_line;
  };
  // When opening fails, no object is made, so "lint" is the only event, which also proves that
  // linting goes ahead. A refusal at publishing still ends with "close", since the run is released
  // on that path too.
  for (const Case& c : {
           Case{"published",
                true,
                CiFailAt::kNowhere,
                {"open", "lint", "publish", "close"},
                ""},
           Case{"refused at opening",
                false,
                CiFailAt::kOpen,
                {"lint"},
                "✖ Failed to post annotations to github: GitHub Error:403 "
                "Body:{}\n"},
           Case{"odd failure at opening",
                true,
                CiFailAt::kOpenUnknown,
                {"lint"},
                "✖ Failed to post annotations to github\n"},
           Case{"refused at publishing",
                true,
                CiFailAt::kPublish,
                {"open", "lint", "publish", "close"},
                "✖ Failed to post annotations to github: GitHub Error:500 "
                "Body:{}\n"},
       }) {
    SCOPED_TRACE(c.name);
    session_.log.clear();
    CiRunRecord record;
    ClientOptions options;
    options.github_annotate = true;
    options.github_annotate_new_only = false;
    // Set anew in each round because it refers to that round's local record. It puts the lint step
    // into the same list as the check run's own events, which makes their order comparable.
    session_.on_lint = [&record] { record.events.push_back("lint"); };
    open_check_run_ = [&]() -> std::unique_ptr<CheckRunPublisher> {
      if (c.fail_at == CiFailAt::kOpen) {
        throw std::runtime_error("GitHub Error:403 Body:{}");
      }
      // An int is not a std::exception, so it reaches the catch-all branch and the error line has
      // no reason after it.
      if (c.fail_at == CiFailAt::kOpenUnknown) throw 7;
      return std::make_unique<CiFakeCheckRun>(record,
                                              c.fail_at == CiFailAt::kPublish);
    };
    const Outcome outcome =
        RunCi(c.failing ? FailingCiState() : LandingState(), options);
    // Neither failure changes the exit code.
    EXPECT_EQ(outcome.code, c.failing ? 1 : 0);
    EXPECT_EQ(record.events, c.events);
    // After a failed opening nothing was published, and the record holds only its defaults.
    if (c.fail_at != CiFailAt::kOpen && c.fail_at != CiFailAt::kOpenUnknown) {
      EXPECT_EQ(record.passing, !c.failing);
      EXPECT_FALSE(record.new_only);
      EXPECT_EQ(record.issues, c.failing ? 1 : 0);
    }
    if (c.error_line.empty()) {
      EXPECT_EQ(outcome.output.find("Failed to post"), std::string::npos);
    } else {
      // Checked with ASSERT because the subtraction below is unsigned: with shorter output it
      // would wrap around and substr() would throw.
      ASSERT_GE(outcome.output.size(), c.error_line.size());
      // Comparing the tail requires the error line to be the very last output.
      EXPECT_EQ(
          outcome.output.substr(outcome.output.size() - c.error_line.size()),
          c.error_line);
      // The results come first.
      EXPECT_LT(outcome.output.find("✖ Failed"), outcome.output.size());
    }
  }
}

// The opener is set but the options do not request a check run, so the counter must stay 0 even
// though the check fails.
TEST_F(CiCheckTest, NoCheckRunUnlessAsked) {
  int opened = 0;
  open_check_run_ = [&opened]() -> std::unique_ptr<CheckRunPublisher> {
    ++opened;
    return nullptr;
  };
  const Outcome outcome = RunCi(FailingCiState(), ClientOptions());
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(outcome.output.find("Failed to post"), std::string::npos);
}

// The code host's address is set in the process environment because github::WebAddress() takes no
// lookup, whereas the other variables come from each case's map. It is unset at the end so that
// later tests in the same process do not inherit it.
TEST(CiCheckRunOptionsTest, DetailsLinkAndMode) {
  ::setenv("TORVY_GITHUB_URL", "http://127.0.0.1:9", 1);
  struct Case {
    std::string name;
    std::string given_url;
    std::map<std::string, std::string> env;
    std::string details_url;
  };
  // The "given" row also has both Actions variables, which proves that the explicit link wins. The
  // two rows with one variable show that half a pair is not used, and the last row that a trailing
  // slash is dropped from the documentation address.
  for (const Case& c : {
           Case{"given",
                "http://given/1",
                {{"GITHUB_REPOSITORY", "o/n"}, {"GITHUB_RUN_ID", "5"}},
                "http://given/1"},
           Case{"actions run",
                "",
                {{"GITHUB_REPOSITORY", "o/n"}, {"GITHUB_RUN_ID", "5"}},
                "http://127.0.0.1:9/o/n/actions/runs/5"},
           Case{"repository only",
                "",
                {{"GITHUB_REPOSITORY", "o/n"}},
                "https://docs.torvy.dev"},
           Case{"run only",
                "",
                {{"GITHUB_RUN_ID", "5"}},
                "https://docs.torvy.dev"},
           Case{"own docs site",
                "",
                {{"TORVY_DOCS_URL", "http://docs/"}},
                "http://docs"},
       }) {
    SCOPED_TRACE(c.name);
    ClientOptions options;
    options.github_annotate_details_url = c.given_url;
    options.github_commit = "abc";
    options.github_token = "tok";
    options.github_label = "lint";
    // Only the number is set, not the parsed option. The id must therefore be passed on as 12
    // while `via_backend` stays false.
    options.torvy_annotate = 12;
    source_control::RepoConfig repo;
    repo.host = "github.com";
    repo.owner = "o";
    repo.name = "n";
    const GithubCheckRunOptions result = CiCheckRunOptions(
        options, repo,
        [&c](std::string_view name) -> std::optional<std::string> {
          auto it = c.env.find(std::string(name));
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        });
    EXPECT_EQ(result.details_url, c.details_url);
    // Without a parsed --torvy-annotate option it is the code host's mode.
    EXPECT_FALSE(result.via_backend);
    EXPECT_EQ(result.check_run_id, 12u);
    EXPECT_EQ(result.head_sha, "abc");
    EXPECT_EQ(result.github_token, "tok");
    EXPECT_EQ(result.label, "lint");
    EXPECT_EQ(result.repo, repo);
  }
  ::unsetenv("TORVY_GITHUB_URL");
}

}  // namespace
}  // namespace torvy::cli::lint
