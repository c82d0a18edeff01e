// The landing state a runner gives on demand, on a real git repository whose
// change against "main" adds the repository's configuration: what the last
// run's hold-the-line state holds, completed with what the runner collected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/config/single_player.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/lint/context/cancellation.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/landing/repo_testing.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/lint/runner/runner_peer_testing.h"
#include "torvy/cli/source_control/git_test_util.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using source_control::testing::Git;
using source_control::testing::LogCapture;
using source_control::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Exercises ComputeLandingState() without running a linter. The fixture leaves an uncommitted
// change on a topic branch, MakeRunner() opens a session on it, and the tests plant what a run
// would have collected through RunnerTestPeer before they ask for the state. A test that wants a
// filled state has to set htl_result_ first, since a runner without one returns an empty state.
// The small builders here fill only the fields that the tests compare.
LandingState::FileIssue LandingIssue(const std::string& file, IssueClass c,
                                     uint64_t line) {
  LandingState::FileIssue issue;
  issue.file = base::RelativePath(file);
  issue.line = line;
  issue.linter = "shellcheck";
  issue.message = file + " issue";
  issue.issue_class = c;
  return issue;
}

// Names the upstream outright, so the change is what the work tree on topic holds beyond main.
SessionOptions AgainstMain() {
  SessionOptions options;
  options.upstream = "main";
  return options;
}

// The action has no paths; a test that counts checked files has to add them.
LintAction ActionOf(const std::string& linter) {
  LintAction action;
  action.linter = linter;
  return action;
}

LandingState::Ignore IgnoreOf(const std::string& linter,
                              const std::string& path) {
  LandingState::Ignore ignore;
  ignore.linter = linter;
  ignore.path = base::RelativePath(path);
  return ignore;
}

class RunnerLandingStateTest : public ::testing::Test {
 protected:
  RunnerLandingStateTest() {
    // Comes before the first git command and the app context, so that the user's own settings and
    // caches stay out of the test.
    testing::IsolateUserDirectories(env_, dir_.path());
    fs::create_directories(repo_);
    // Names the branch explicitly, because git's default branch name depends on its configuration.
    Git(repo_, {"init", "-q", "-b", "main"});
    // The pattern excludes the contents of .torvy and not the directory itself: git cannot
    // re-include a file whose parent directory is excluded, and torvy.yaml has to stay visible as
    // part of the change.
    WriteFile(repo_ / ".gitignore",
              ".torvy/*\n!.torvy/torvy.yaml\nlocal.cfg\n");
    WriteFile(repo_ / "kept.sh", "#!/bin/sh\necho $1\n");
    WriteFile(repo_ / "gone.sh", "#!/bin/sh\necho $1\n");
    WriteFile(repo_ / "shared.cfg", "x\n");
    Git(repo_, {"add", "-A"});
    Git(repo_, {"commit", "-q", "-m", "upstream"});
    // From here on nothing is committed, so main stays at the upstream commit and the whole change
    // lives in the work tree.
    Git(repo_, {"checkout", "-q", "-b", "topic"});
    // The change: the configuration and a script added, one script
    // modified, one deleted.
    fs::create_directories(repo_ / ".torvy");
    WriteFile(repo_ / ".torvy" / "torvy.yaml",
              "version: 0.1\nlint:\n  enabled: [shellcheck, clang-format]\n");
    WriteFile(repo_ / "kept.sh", "#!/bin/sh\necho \"$1\"\n");
    // Unlike gone.sh, which git would otherwise pair as its rename.
    WriteFile(repo_ / "new.sh", "#!/bin/sh\nprintf '%s\\n' $2 $3 $4\n");
    fs::remove(repo_ / "gone.sh");
    // Ignored by git, so it does not count as an added file; it serves as the ignored
    // configuration file of a later test.
    WriteFile(repo_ / "local.cfg", "y\n");
  }

  // Replaces app_, which the session of an earlier runner works on, so a runner from a previous
  // call has to be destroyed before the next call.
  std::unique_ptr<Runner> MakeRunner(SessionOptions options) {
    app_ = std::make_unique<context::AppContext>(
        context::TryPreparePaths(repo_, dir_.path() / "cache"),
        context::RunMode::kClient, context::RepoKind::kGit);
    auto session = std::make_shared<SessionContext>(*app_, std::move(options));
    auto cache = std::make_shared<LintResultsFactoryCache>(
        base::AbsolutePath(dir_.path() / "results"),
        LintResultsFactoryCache::Hooks{});
    auto canceller = std::make_shared<Canceller>(session->GetLintContext(),
                                                 LinterQueryOptions{});
    return std::make_unique<Runner>(
        cache, session, std::make_shared<boost::asio::thread_pool>(1),
        canceller);
  }

  // The pointer belongs to this runner's lint context and is the key type of execution_files_, so
  // it must not be used with another runner. The name has to be one of the context's linters.
  const Linter* Named(const Runner& runner, const std::string& name) {
    const LintContext& context =
        *RunnerTestPeer::State(runner).session_context_->GetLintContext();
    auto it = context.linters().find(name);
    EXPECT_NE(it, context.linters().end()) << name;
    return it->second.get();
  }

  // Declared first and so destroyed last: the directory outlives the app context that works inside
  // it.
  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("runner-state-test");
  context::testing::EnvOverride env_;
  const fs::path repo_ = dir_.path() / "repo";
  std::unique_ptr<context::AppContext> app_;
};

TEST_F(RunnerLandingStateTest, EmptyBeforeTheFirstRun) {
  auto runner = MakeRunner(AgainstMain());
  // Planted so that the empty lists below show that collected data is held back before a run, not
  // that there was none.
  RunnerTestPeer::State(*runner).discards_.push_back(
      {base::RelativePath("kept.sh"), "shellcheck", DiscardReason::kNotFound});
  RunnerTestPeer::State(*runner).notices_.push_back({"tool", "missing", true});
  RunnerTestPeer::State(*runner).analytics_.AddLintAction(
      ActionOf("shellcheck"));
  // Has to exist before the call whose warning it records.
  LogCapture log;
  const LandingState state = runner->ComputeLandingState();
  EXPECT_TRUE(state.discards.empty());
  EXPECT_TRUE(state.notices.empty());
  EXPECT_TRUE(state.lint_actions.empty());
  EXPECT_THAT(log.text(),
              HasSubstr("warning Returning empty landing state since none "
                        "has been computed yet"));
}

TEST_F(RunnerLandingStateTest, CompletesTheRunsStateWithWhatWasCollected) {
  auto runner = MakeRunner(AgainstMain());
  // The change counts checked below come from the upstream info; without it the runner hands over
  // no changed files.
  ASSERT_TRUE(RunnerTestPeer::State(*runner)
                  .session_context_->upstream_info_.has_value());
  HoldTheLineResult htl;
  // Covers a queued file with an existing issue and an unqueued one, other.sh, with an existing, a
  // new and a fixed issue. new.sh stands last on purpose, so that the expected order shows the
  // sorting.
  htl.landing_state.issues = {
      LandingIssue("kept.sh", IssueClass::kExisting, 2),
      LandingIssue("other.sh", IssueClass::kExisting, 1),
      LandingIssue("other.sh", IssueClass::kNew, 2),
      LandingIssue("other.sh", IssueClass::kFixed, 3),
      LandingIssue("new.sh", IssueClass::kNew, 2)};
  htl.landing_state.unformatted_files = {
      LandingIssue("other.sh", IssueClass::kUnformatted, 0)};
  // The stale action and ignore have to give way to the runner's own, while the discard set below
  // them has to be kept and joined with the runner's.
  htl.landing_state.lint_actions = {ActionOf("stale")};
  htl.landing_state.ignores = {IgnoreOf("stale", "x")};
  htl.landing_state.discards = {
      {base::RelativePath("htl.sh"), "shellcheck", DiscardReason::kModified}};
  RunnerTestPeer::State(*runner).htl_result_ =
      std::make_shared<const HoldTheLineResult>(std::move(htl));
  RunnerTestPeer::State(*runner).queued_paths_ = {base::RelativePath("kept.sh"),
                                                  base::RelativePath("new.sh")};

  LintAction shellcheck = ActionOf("shellcheck");
  shellcheck.paths = {"kept.sh", "new.sh"};
  LintAction clang_format = ActionOf("clang-format");
  // The two actions name four paths but three files. The expected count of 2 takes new.sh once and
  // leaves out .torvy/torvy.yaml.
  clang_format.paths = {"new.sh", ".torvy/torvy.yaml"};
  RunnerTestPeer::State(*runner).analytics_.AddLintAction(shellcheck);
  RunnerTestPeer::State(*runner).analytics_.AddLintAction(clang_format);
  {
    // The analytics' fields are written under their mutex, the one ForEachLintAction() takes; the
    // block releases it before the state is computed.
    std::lock_guard lock(RunnerTestPeer::State(*runner).analytics_.mutex_);
    RunnerTestPeer::State(*runner).analytics_.ignores_ = {
        IgnoreOf("shellcheck", "big.sh")};
    RunnerTestPeer::State(*runner).analytics_.ignores_[0].skip_too_large = true;
    // Differs from the number of files in the actions, so a state that took its file count from
    // here would fail the check for 2.
    RunnerTestPeer::State(*runner).analytics_.files_checked_ = 7;
    RunnerTestPeer::State(*runner).analytics_.autofixed_linter_issues_ = 2;
    RunnerTestPeer::State(*runner).analytics_.autofixed_formatter_issues_ = 1;
  }
  RunnerTestPeer::State(*runner).discards_ = {
      {base::RelativePath("run.sh"), "shellcheck", DiscardReason::kNotFound}};
  // One detail path is relative and has to come out under the repository root; the other is
  // absolute and has to stay as it is. Only the first failure has suggestions, and each of them
  // becomes a notice.
  RunnerTestPeer::State(*runner).task_failures_ = {
      {.name = "shellcheck",
       .message = "Linting kept.sh",
       .detail_path = "reports/AbCd1.yaml",
       .suggestions = {"install shellcheck", "check the PATH"}},
      {.name = "clang-format",
       .message = "Linting c.cc",
       .detail_path = "/elsewhere/XyZ12.yaml",
       .suggestions = {}}};
  // One of them equal to a suggestion's notice: it appears once.
  RunnerTestPeer::State(*runner).notices_ = {
      {"node", "no download for this platform", true},
      {"shellcheck", "[suggestion] check the PATH", false}};

  const LandingState state = runner->ComputeLandingState();

  std::vector<std::string> actions;
  for (const LintAction& action : state.lint_actions) {
    actions.push_back(action.linter);
  }
  EXPECT_THAT(actions, ElementsAre("shellcheck", "clang-format"));
  // Stops the test on a wrong size, because the next lines index the first element.
  ASSERT_EQ(state.ignores.size(), 1u);
  EXPECT_EQ(state.ignores[0].path, base::RelativePath("big.sh"));
  EXPECT_TRUE(state.ignores[0].skip_too_large);

  // The configuration file itself is added by this change, which is what marks a new user.
  EXPECT_TRUE(state.show_new_user_hint);
  EXPECT_EQ(state.change_stats.modified, 1u);
  // .torvy/torvy.yaml is Torvy's own, not the user's change.
  EXPECT_EQ(state.change_stats.added, 1u);
  EXPECT_EQ(state.change_stats.deleted, 1u);
  // The files the actions checked, as the summary line counts them, not the
  // seven queued paths.
  EXPECT_EQ(state.check_stats.file_count, 2u);
  EXPECT_EQ(state.check_stats.autofixed_linter_issue_count, 2u);
  EXPECT_EQ(state.check_stats.autofixed_formatter_issue_count, 1u);

  std::vector<std::string> discards;
  for (const auto& d : state.discards) discards.push_back(d.file_path.string());
  // The order matters: the discards of the hold-the-line result come first, then the runner's.
  EXPECT_THAT(discards, ElementsAre("htl.sh", "run.sh"));

  ASSERT_EQ(state.task_failures.size(), 2u);
  EXPECT_EQ(state.task_failures[0].detail_path,
            repo_ / "reports" / "AbCd1.yaml");
  EXPECT_EQ(state.task_failures[1].detail_path, "/elsewhere/XyZ12.yaml");
  // Five notices go in: two planted, two from suggestions and one about the failed tools. Two are
  // equal, so four come out.
  std::vector<std::string> notices;
  for (const auto& n : state.notices) {
    notices.push_back(n.name + "|" + n.message + "|" +
                      (n.unsupported ? "unsupported" : ""));
  }
  // The notice about failed tools joins them; the set orders by name,
  // message and flag, and keeps one of two equal notices.
  EXPECT_THAT(notices,
              ElementsAre("failures|Some tools failed to run. You can open "
                          "the details yaml files for more information.|",
                          "node|no download for this platform|unsupported",
                          "shellcheck|[suggestion] check the PATH|",
                          "shellcheck|[suggestion] install shellcheck|"));

  // The existing issue of an unqueued file goes; new, fixed and unformatted
  // issues of the same file stay.
  std::vector<std::string> issues;
  // Each issue is written as file and class number, where 1 is new, 2 existing and 3 fixed. Of the
  // five issues only the existing one of other.sh is missing.
  for (const auto& issue : state.issues) {
    issues.push_back(issue.file.string() + ":" +
                     std::to_string(static_cast<int>(issue.issue_class)));
  }
  // In file, line and column order.
  EXPECT_THAT(issues,
              ElementsAre("kept.sh:2", "new.sh:1", "other.sh:1", "other.sh:3"));
  EXPECT_EQ(state.unformatted_files.size(), 1u);
}

TEST_F(RunnerLandingStateTest, ModifiedConfigurationGivesNoNewUserHint) {
  Git(repo_, {"add", ".torvy/torvy.yaml"});
  Git(repo_, {"commit", "-q", "-m", "configured"});
  // Moving main to the commit that holds the configuration makes the edit below a modification
  // instead of an addition. Git allows the forced move because topic, not main, is checked out.
  Git(repo_, {"branch", "-f", "main"});
  WriteFile(repo_ / ".torvy" / "torvy.yaml",
            "version: 0.1\nlint:\n  enabled: [shellcheck]\n");
  auto runner = MakeRunner(AgainstMain());
  RunnerTestPeer::State(*runner).htl_result_ =
      std::make_shared<const HoldTheLineResult>();
  const LandingState state = runner->ComputeLandingState();
  EXPECT_FALSE(state.show_new_user_hint);
  // A lower bound is enough: the fixture's edit of kept.sh is still uncommitted and counts as
  // modified whatever becomes of the configuration file.
  EXPECT_GE(state.change_stats.modified, 1u);
}

TEST_F(RunnerLandingStateTest, GitIgnoredExecutionFilesGiveOneNoticePerLinter) {
  // The order of the cases matters: both use the same repository, and the exclude entry that the
  // second one adds would still be there for a case after it.
  struct Case {
    bool single_player;
  } cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.single_player);
    if (c.single_player) {
      // With this entry in place the runner takes the ignored files as intended and gives no
      // notice for them.
      ASSERT_EQ(config::TryAddDotTorvyToGitExclude(repo_), 0);
    }
    auto runner = MakeRunner(AgainstMain());
    RunnerTestPeer::State(*runner).htl_result_ =
        std::make_shared<const HoldTheLineResult>();
    // Both linters depend on local.cfg, so one ignored file has to give a notice for each of them;
    // shared.cfg is committed and must appear in none.
    RunnerTestPeer::State(*runner)
        .execution_files_[Named(*runner, "shellcheck")] = {"local.cfg",
                                                           "shared.cfg"};
    RunnerTestPeer::State(*runner)
        .execution_files_[Named(*runner, "clang-format")] = {"local.cfg"};
    LogCapture log;
    const LandingState state = runner->ComputeLandingState();
    // Holds in both cases, since the runner logs an ignored path before it looks for the single
    // player's exclude entry.
    EXPECT_THAT(log.text(), HasSubstr("info Git-ignored path: local.cfg"));
    EXPECT_THAT(log.text(), Not(HasSubstr("Git-ignored path: shared.cfg")));
    std::vector<std::string> notices;
    for (const auto& n : state.notices)
      notices.push_back(n.name + ": " + n.message);
    if (c.single_player) {
      EXPECT_TRUE(notices.empty());
    } else {
      // The linters are collected in a hash map, whose order is unspecified; the fixed order here
      // comes from the notices being sorted by name.
      EXPECT_THAT(
          notices,
          ElementsAre(
              "Git-ignored files for clang-format: The following files that "
              "affect clang-format's execution are git-ignored: local.cfg. "
              "This may cause discrepancies in local and remote execution.",
              "Git-ignored files for shellcheck: The following files that "
              "affect shellcheck's execution are git-ignored: local.cfg. "
              "This may cause discrepancies in local and remote execution."));
    }
  }
}

TEST_F(RunnerLandingStateTest, UnconfiguredRepositoryIsAnError) {
  auto runner = MakeRunner(AgainstMain());
  RunnerTestPeer::State(*runner).htl_result_ =
      std::make_shared<const HoldTheLineResult>();
  // Removed only after the runner was built, so it is ComputeLandingState() that meets the missing
  // file when it asks for the configuration.
  fs::remove(repo_ / ".torvy" / "torvy.yaml");
  // Only YAML parse errors are turned into issues by ComputeLandingState(); a missing
  // configuration has to reach the caller as an exception.
  EXPECT_THROW(runner->ComputeLandingState(), std::exception);
}

}  // namespace
}  // namespace torvy::cli::lint
