// The usage event's properties of a check run, from the options, a landing
// state and the repository's configuration and HEAD.
#include "torvy/cli/lint/run/tracked_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/lint/definition/client_options.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/source_control/git_test_util.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Each test writes a configuration with Configure, adds a commit with CommitAs if it needs one,
// and then calls Properties. The order matters because Properties builds the AppContext from what
// the repository holds at that moment.
class TrackedCheckTest : public ::testing::Test {
 protected:
  // The cache and HOME point into the temporary directory, so the caches and settings of whoever
  // runs the tests stay out of the results. The fresh repository has a branch but no commit, so
  // HEAD resolves to nothing until CommitAs runs.
  TrackedCheckTest() {
    env_.Set("TORVY_CACHE", (dir_.path() / "cache").string());
    env_.Set("HOME", (dir_.path() / "home").string());
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(repo_);
    source_control::testing::Git(repo_, {"init", "-q", "-b", "main"});
  }

  void Configure(const std::string& yaml) {
    source_control::testing::WriteFile(repo_ / ".torvy" / "torvy.yaml", yaml);
  }

  // Git takes the author's address from GIT_AUTHOR_EMAIL ahead of user.email, while the
  // committer's falls back to user.email. Both get `email`, so a value inherited from the
  // environment can't replace the author's. The add takes in the whole work tree, including a
  // configuration written before.
  void CommitAs(const std::string& email) {
    source_control::testing::WriteFile(repo_ / "a.sh", "echo\n");
    source_control::testing::Git(repo_, {"add", "-A"});
    env_.Set("GIT_AUTHOR_EMAIL", email);
    source_control::testing::Git(
        repo_, {"-c", "user.name=Dev", "-c", "user.email=" + email, "commit",
                "-q", "-m", "c"});
  }

  // Passes a fixed duration of 1234 ms, which the tests look for as 1234.0. Each call replaces
  // context_ with a newly built context, so a test may call this in a loop with other options.
  analytics::PropertyMap Properties(const ClientOptions& options,
                                    const LandingState& state,
                                    int exit_code = 1) {
    context_ = std::make_unique<context::AppContext>(
        context::TryPreparePaths(repo_, dir_.path() / "cache"),
        context::RunMode::kClient, context::RepoKind::kGit);
    return ToPropertyMap(*context_, options, state, 1234, exit_code);
  }

  static LintAction Action(const std::string& linter, Strings paths) {
    LintAction action;
    action.linter = linter;
    for (const std::string& path : paths) action.paths.emplace_back(path);
    return action;
  }

  static LandingState::FileIssue Issue(IssueClass issue_class, bool below) {
    LandingState::FileIssue issue;
    issue.issue_class = issue_class;
    issue.below_threshold = below;
    return issue;
  }

  // Members are destroyed in reverse order: the context goes first, while the environment
  // overrides and the directory are still in place. repo_ must stay below dir_, whose path
  // initializes it.
  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("tracked-check-test");
  context::testing::EnvOverride env_;
  const fs::path repo_ = dir_.path() / "repo";
  std::unique_ptr<context::AppContext> context_;
};

TEST_F(TrackedCheckTest, DescribesTheRunAndItsResults) {
  // Only linters that are downloaded can be pinned to a version.
  Configure(R"(version: 0.1
downloads:
  - name: pinned
    downloads:
      - url: https://example.invalid/pinned-${version}.tar.gz
lint:
  definitions:
    - name: pinned
      files: [shell]
      download: pinned
      commands:
        - name: lint
          output: sarif
          run: pinned ${target}
          success_codes: [0]
  enabled: [pinned@1.2.3!, shellcheck]
)");
  ClientOptions options;
  options.all = true;
  options.autofix_mode = AutofixMode::kSkipAll;
  LandingState state;
  // Both the linter and a.sh occur twice, so the expected one linter and two files show that
  // repeats are dropped: three paths in two actions give num_files 2.
  state.lint_actions = {Action("pinned", {"a.sh", "b.sh"}),
                        Action("pinned", {"a.sh"})};
  // One issue for each outcome: the new one at threshold and the fixed one make up the 2 blocking
  // issues, the existing one is counted by itself, and the new one below threshold adds to neither
  // number.
  state.issues = {Issue(IssueClass::kNew, false), Issue(IssueClass::kNew, true),
                  Issue(IssueClass::kExisting, false),
                  Issue(IssueClass::kFixed, false)};
  // Default elements are enough here, since the checks look at the sizes alone.
  state.task_failures.resize(2);
  state.unformatted_files.resize(3);
  // Two notices that differ in the unsupported flag: the name of the flagged one is expected in
  // the list, the other is left out.
  state.notices.insert({.name = "bazel", .message = "m", .unsupported = true});
  state.notices.insert({.name = "other", .message = "m", .unsupported = false});

  const analytics::PropertyMap p = Properties(options, state, 1);
  EXPECT_EQ(p.at("all"), analytics::PropertyValue(true));
  EXPECT_EQ(p.at("autofix_mode"),
            analytics::PropertyValue(std::string("kSkipAll")));
  EXPECT_EQ(p.at("mode"), analytics::PropertyValue(std::string("user")));
  EXPECT_EQ(p.at("trigger"), analytics::PropertyValue(std::string("manual")));
  EXPECT_EQ(p.at("duration_ms"), analytics::PropertyValue(1234.0));
  // shellcheck is enabled but has no lint action, so it is missing here and still appears under
  // enabled_linters.
  EXPECT_EQ(p.at("linters"), analytics::PropertyValue(Strings{"pinned"}));
  EXPECT_EQ(p.at("unsupported"), analytics::PropertyValue(Strings{"bazel"}));
  EXPECT_EQ(p.at("num_files"), analytics::PropertyValue(2.0));
  EXPECT_EQ(p.at("num_failures"), analytics::PropertyValue(2.0));
  EXPECT_EQ(p.at("num_unformatted"), analytics::PropertyValue(3.0));
  // New and fixed issues at or above threshold block; existing ones count
  // apart.
  EXPECT_EQ(p.at("num_blocking_issues"), analytics::PropertyValue(2.0));
  EXPECT_EQ(p.at("num_existing_issues"), analytics::PropertyValue(1.0));
  // The version is expected just as configured, with its trailing "!", while enabled_linters holds
  // the bare name.
  EXPECT_EQ(p.at("linter_pinned"),
            analytics::PropertyValue(std::string("1.2.3!")));
  // An enabled linter without a version gets no key at all, not an empty value.
  EXPECT_FALSE(p.contains("linter_shellcheck"));
  EXPECT_EQ(p.at("enabled_linters"),
            analytics::PropertyValue(Strings{"pinned", "shellcheck"}));
  EXPECT_EQ(p.at("exit_code"), analytics::PropertyValue(1.0));
  EXPECT_FALSE(p.contains("committer"));
}

// HEAD has a commit in every row, so a missing committer comes from the options alone. The rows
// show that analyze wins over ci when both are set, and that such a run names no committer.
TEST_F(TrackedCheckTest, ModeTriggerAndCommitter) {
  Configure("version: 0.1\n");
  CommitAs("dev@example.com");
  struct Case {
    bool ci;
    bool analyze;
    Trigger trigger;
    std::string mode;
    std::string trigger_name;
    bool committer;
  } cases[] = {
      {false, false, Trigger::kGitCommit, "user", "git-commit", false},
      {true, false, Trigger::kGitPush, "ci", "git-push", true},
      {true, true, Trigger::kManual, "analyze", "manual", false},
      {false, false, static_cast<Trigger>(9), "user", "git-push", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.trigger_name);
    ClientOptions options;
    options.ci = c.ci;
    options.analyze = c.analyze;
    options.trigger = c.trigger;
    const analytics::PropertyMap p = Properties(options, LandingState());
    EXPECT_EQ(p.at("mode"), analytics::PropertyValue(c.mode));
    EXPECT_EQ(p.at("trigger"), analytics::PropertyValue(c.trigger_name));
    if (c.committer) {
      EXPECT_EQ(p.at("committer"),
                analytics::PropertyValue(std::string("dev@example.com")));
    } else {
      EXPECT_FALSE(p.contains("committer"));
    }
  }
}

// CommitAs is not called, so HEAD has no commit to read a committer from. The event must still be
// built, without that key. With no linter enabled, enabled_linters is present as an empty list.
TEST_F(TrackedCheckTest, ACiRunWithoutHeadHasNoCommitter) {
  Configure("version: 0.1\n");
  ClientOptions options;
  options.ci = true;
  const analytics::PropertyMap p = Properties(options, LandingState(), 0);
  EXPECT_FALSE(p.contains("committer"));
  EXPECT_EQ(p.at("exit_code"), analytics::PropertyValue(0.0));
  EXPECT_EQ(p.at("enabled_linters"), analytics::PropertyValue(Strings{}));
}

}  // namespace
}  // namespace torvy::cli::lint
