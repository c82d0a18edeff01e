// The CI mode against a scripted session: upload, judgement, waiver, the
// report file, failure details and the check-run error line.
#include "torvy/cli/lint/run/ci_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/file.h"
#include "torvy/cli/lint/client_options.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/lint/run/check_session_fake.h"

namespace torvy::cli::lint {
namespace {

using session_testing::ScriptedCheckSession;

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

class CiCheckTest : public ::testing::Test {
 protected:
  struct Outcome {
    int code = -1;
    std::string output;
    LandingState state;
    int waiver_queries = 0;
  };

  Outcome RunCi(const LandingState& state, const ClientOptions& options,
                bool waive = false, bool json = false) {
    session_.state = state;
    base::File in = base::File::TempFile();
    base::File out = base::File::TempFile();
    CheckIo io{.in = in, .out = out, .color = 0, .json = json};
    Outcome outcome;
    CiHooks hooks{.env =
                      [this](std::string_view name) -> std::optional<std::string> {
                        auto it = env_.find(std::string(name));
                        if (it == env_.end()) return std::nullopt;
                        return it->second;
                      },
                  .waived =
                      [&outcome, waive] {
                        ++outcome.waiver_queries;
                        return waive;
                      }};
    outcome.code = CiCheck(io, session_, options, hooks, outcome.state);
    out.Flush();
    outcome.output = out.ReadAll();
    return outcome;
  }

  ScriptedCheckSession session_;
  std::map<std::string, std::string> env_;
  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("ci");
};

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
    bool waive;
    int code;
    int queries;
  };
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
    EXPECT_EQ(report.is_passing(), c.code == 0);
    EXPECT_EQ(report.landing_state().issues_size(), c.failing ? 1 : 0);
    EXPECT_FALSE(report.content().empty());
    EXPECT_FALSE(report.short_markdown_content().empty());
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
  EXPECT_EQ(text.output.find("{\""), std::string::npos);

  const Outcome json =
      RunCi(FailingCiState(), ClientOptions(), false, /*json=*/true);
  EXPECT_EQ(json.output.rfind("{\"issues\":[", 0), 0u) << json.output;
  EXPECT_EQ(json.output.find('\n'), json.output.size() - 1);
  EXPECT_EQ(json.code, 1);
}

TEST_F(CiCheckTest, FailureDetailsArePrintedOnceAndRemoved) {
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
    state.task_failures = {{"black", "crashed", detail},
                           {"gone", "crashed", dir_.path() / "none.yaml"}};
    const Outcome outcome = RunCi(state, ClientOptions());
    EXPECT_EQ(outcome.code, 1);
    const std::string expected =
        github ? "\n::group::" + detail.string() +
                     "\nreport: boom\n::endgroup::\n"
               : "\n# " + detail.string() + "\nreport: boom\n\n";
    EXPECT_NE(outcome.output.find(expected), std::string::npos)
        << outcome.output;
    EXPECT_FALSE(std::filesystem::exists(detail));
  }
}

TEST_F(CiCheckTest, RefusedCheckRunIsReportedAfterTheResults) {
  ClientOptions options;
  options.github_annotate = true;
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing);
    const Outcome outcome =
        RunCi(failing ? FailingCiState() : LandingState(), options);
    EXPECT_EQ(outcome.code, failing ? 1 : 0);
    const std::string line =
        "✖ Failed to post annotations to github: GitHub check runs are not "
        "supported yet\n";
    ASSERT_GE(outcome.output.size(), line.size());
    EXPECT_EQ(outcome.output.substr(outcome.output.size() - line.size()), line);
  }
  const Outcome plain = RunCi(LandingState(), ClientOptions());
  EXPECT_EQ(plain.output.find("Failed to post"), std::string::npos);
}

}  // namespace
}  // namespace torvy::cli::lint
