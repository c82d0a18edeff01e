/*
 * Runs the hook callback and the hook synchronisation on a scratch repository and checks the files
 * and the output they leave. The callback tests use actions that save their input under their own
 * name, which shows what ran and what it read. The synchronisation tests replace the fixture's
 * context with one for a git repository, then look at the links in the hooks directory and ask git
 * itself for core.hooksPath. Each test gets a new fixture, so none relies on what another left
 * behind.
 */
#include "torvy/cli/actions/hooks/git_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "torvy/base/exceptions.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/actions/run/run_test_util.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"

namespace torvy::cli::actions {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadText;

// `first` is defined before `second` but enabled after it, so the tests can tell the enabled order
// from the order of definition. Both save their input before they exit, so the file exists even
// when the action fails. FIRST_EXIT and SECOND_EXIT choose the exit codes, 0 when unset.
constexpr char kHookCallbackConfig[] = R"(actions:
  output_level: short
  definitions:
    - id: first
      run: cat > ${workspace}/first.txt; echo "${1}|${hook}" > ${workspace}/args.txt; exit ${env.FIRST_EXIT:-0}
      triggers:
        - git_hooks: [pre-push, post-commit, pre-commit]
    - id: second
      run: cat > ${workspace}/second.txt; exit ${env.SECOND_EXIT:-0}
      triggers:
        - git_hooks: [pre-push, post-commit, pre-commit]
    - id: asks
      run: touch ${workspace}/asked.txt
      interactive: true
      triggers:
        - git_hooks: [pre-push]
  enabled:
    - second
    - first
    - asks
)";

class GitHooksCallbackTest : public testing::RepoFixture {
 protected:
  void SetUp() override {
    SetUpRepo(kHookCallbackConfig);
    // A value inherited from the shell that runs the tests would let the interactive action run or
    // change the exit codes.
    env_.Set("TORVY_STDIN_IS_TTY", std::nullopt);
    env_.Set("FIRST_EXIT", std::nullopt);
    env_.Set("SECOND_EXIT", std::nullopt);
  }

  // The command entry passed on is empty, so the actions used here must not need a command line of
  // this program run in the process.
  int32_t Callback(const std::string& hook, std::string_view input,
                   std::vector<std::string> args = {}) {
    GitHooksCallbackOptions options;
    options.hook = hook;
    options.args = std::move(args);
    return GitHooksCallback(*app_, {}, options, input);
  }
};

TEST_F(GitHooksCallbackTest, EveryActionReadsTheHookInputFromTheStart) {
  // Has the form of a line git gives to pre-push: local ref, local object, remote ref, remote
  // object.
  const std::string refs = "refs/heads/main 1111 refs/heads/main 0000\n";
  EXPECT_EQ(Callback("pre-push", refs, {"origin", "file:///remote"}), 0);
  EXPECT_EQ(ReadText(repo_ / "first.txt"), refs);
  // `second` runs first and reads to the end of the input; `first` finds the same text only
  // because the stream is rewound between them.
  EXPECT_EQ(ReadText(repo_ / "second.txt"), refs);
  // ${1} is the first hook argument and ${hook} the hook's name; echo adds the newline.
  EXPECT_EQ(ReadText(repo_ / "args.txt"), "origin|pre-push\n");
  // Without a terminal the interactive action is left out.
  EXPECT_FALSE(fs::exists(repo_ / "asked.txt"));
}

TEST_F(GitHooksCallbackTest, FailureStopsLaterActionsAndNamesTheOperation) {
  struct Case {
    std::string hook;
    std::string blocked;  // empty: no blocked line
  };
  // post-commit runs when the commit is already made, so there is no operation to call blocked,
  // yet the exit code is still 3.
  const Case cases[] = {
      {"pre-commit", "✖ Commit blocked by git hook 'first'\n"},
      {"pre-push", "✖ Push blocked by git hook 'first'\n"},
      {"post-commit", ""},
  };
  env_.Set("FIRST_EXIT", "3");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook);
    // Removed so that the existence checks below speak of this case and not of the one before.
    fs::remove(repo_ / "first.txt");
    fs::remove(repo_ / "second.txt");
    // The captured output grows over all cases; cutting off the earlier length leaves what this
    // case printed.
    const std::string before = Printed();
    // `second` is enabled first: it runs and passes, then `first` fails.
    EXPECT_EQ(Callback(c.hook, "input\n"), 3);
    const std::string printed = Printed().substr(before.size());
    EXPECT_THAT(printed, HasSubstr("Failed (exit code 3)"));
    if (c.blocked.empty()) {
      EXPECT_THAT(printed, Not(HasSubstr("blocked by git hook")));
    } else {
      EXPECT_THAT(printed, HasSubstr(c.blocked));
    }
    // Both files exist: `second` passed, and `first` wrote its file before it exited with 3.
    EXPECT_TRUE(fs::exists(repo_ / "second.txt"));
    EXPECT_TRUE(fs::exists(repo_ / "first.txt"));
  }
}

TEST_F(GitHooksCallbackTest, ActionsRunInTheOrderTheyWereEnabled) {
  // `second` fails first; `first`, enabled after it, never starts.
  env_.Set("SECOND_EXIT", "1");
  EXPECT_EQ(Callback("pre-commit", ""), 1);
  // The file is written by the first command of `first`, so its absence shows that the action did
  // not start.
  EXPECT_FALSE(fs::exists(repo_ / "first.txt"));
  EXPECT_THAT(Printed(), HasSubstr("Commit blocked by git hook 'second'"));
}

TEST_F(GitHooksCallbackTest, UnknownHookIsRefusedBeforeAnythingRuns) {
  // An underscore for the hyphen, a path that would lead out of the temporary directory, and an
  // empty name that would stand for the directory itself.
  for (const std::string hook : {"pre_commit", "../escape", ""}) {
    SCOPED_TRACE(hook);
    EXPECT_THROW(Callback(hook, "x"), base::UserException);
  }
  EXPECT_FALSE(fs::exists(repo_ / "first.txt"));
}

TEST_F(GitHooksCallbackTest, HookWithoutActionsPasses) {
  // A name git knows but no action here is triggered by: it is accepted, and not even a start line
  // is printed.
  EXPECT_EQ(Callback("post-merge", ""), 0);
  EXPECT_EQ(Printed(), "");
}

// The quotes make `true` a string, the shell command, where plain YAML would read a boolean.
constexpr char kHookSyncConfig[] = R"(actions:
  definitions:
    - id: guard
      run: "true"
      triggers:
        - git_hooks: [pre-commit]
  enabled:
    - guard
)";

class GitHooksSyncTest : public testing::RepoFixture {
 protected:
  void SetUp() override {
    SetUpRepo(kHookSyncConfig);
    // The same repository, found through its .git as git commands find it.
    TearDown();
    app_ = std::make_unique<context::AppContext>(
        context::TryPreparePaths(repo_, scratch_.path() / "cache"),
        context::RunMode::kClient, context::RepoKind::kGit);
    app_->color = 0;
    // The new context starts with an output of its own, so the capturing one is swapped in again
    // for Printed() to see what it writes.
    std::swap(app_->out, out_);
    swapped_ = true;
  }

  // Asks the git program instead of the code under test. `--local` keeps a hooks path from the
  // user's or the system's configuration out of the result; an unset key prints nothing and gives
  // "".
  std::string HooksPath() {
    std::string command =
        "git -C '" + repo_.string() + "' config --local --get core.hooksPath";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string text;
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
      text.append(buffer, n);
    }
    ::pclose(pipe);
    // Git ends the value with a newline, which would spoil the comparison with a path.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  fs::path HooksDir() { return app_->paths->repo_cache_dir / "git-hooks"; }
};

TEST_F(GitHooksSyncTest, BuildCheckRefusesDevelopmentAndTestBuilds) {
  struct Case {
    base::ReleaseType type;
    bool check_build;
    GitHooksSyncResult expected;
  };
  // A development build is listed twice to show that the refusal comes from the check and not from
  // the build type alone.
  const Case cases[] = {
      {base::ReleaseType::kDev, true, GitHooksSyncResult::kCannotManage},
      {base::ReleaseType::kTest, true, GitHooksSyncResult::kCannotManage},
      {base::ReleaseType::kDev, false, GitHooksSyncResult::kNowManaging},
      {base::ReleaseType::kStaging, true, GitHooksSyncResult::kNowManaging},
      {base::ReleaseType::kProd, true, GitHooksSyncResult::kNowManaging},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::ReleaseTypeName(c.type) +
                 (c.check_build ? " checked" : " unchecked"));
    // Puts the repository back to unmanaged. With the key left from the case before, the result
    // would be kManaging and not kNowManaging. Git's failure on a key that is not set is of no
    // interest here.
    std::system(("git -C '" + repo_.string() +
                 "' config --local --unset core.hooksPath")
                    .c_str());
    fs::remove_all(HooksDir());
    // The internal overload takes the release type as an argument, so every type can be tried from
    // one test build.
    EXPECT_EQ(
        internal::SyncGitHooks(*app_, /*quiet=*/true, c.check_build, c.type),
        c.expected);
    if (c.expected == GitHooksSyncResult::kCannotManage) {
      // A refusal must come before anything is written: neither the directory nor the key may
      // exist.
      EXPECT_FALSE(fs::exists(HooksDir()));
      EXPECT_EQ(HooksPath(), "");
    } else {
      EXPECT_TRUE(fs::is_symlink(HooksDir() / "pre-commit"));
      EXPECT_EQ(HooksPath(), HooksDir().string());
    }
  }
  // Quiet synchronisations print nothing.
  EXPECT_EQ(Printed(), "");
}

TEST_F(GitHooksSyncTest, OnlyKnownHookNamesOfEnabledActionsAreLinked) {
  GitHooksConfig config = OpenGitHooksConfig(*app_);
  // The loaded configuration is shared and const, so a copy is edited and put in its place.
  auto edited =
      std::make_shared<config::proto::v1::TorvyConfig>(*config.torvy_config);
  auto* on = edited->mutable_actions()->add_definitions();
  on->set_id("on");
  on->set_run("true");
  on->set_enabled(true);
  // Not a name git knows, because of the underscore, so it must be dropped without affecting the
  // valid name in the action's other trigger.
  on->add_triggers()->add_git_hooks("pre_commit");
  on->add_triggers()->add_git_hooks("post-merge");
  auto* off = edited->mutable_actions()->add_definitions();
  off->set_id("off");
  off->set_run("true");
  // pre-push is a known name, so only the disabled action can be the reason for its missing link.
  off->set_enabled(false);
  off->add_triggers()->add_git_hooks("pre-push");
  config.torvy_config = edited;
  EXPECT_TRUE(WriteGitHookScripts(config, /*validate_git=*/false));
  std::vector<std::string> links;
  for (const auto& entry : fs::directory_iterator(HooksDir())) {
    // The script is a regular file in the same directory; the test for links keeps it out of the
    // list.
    if (entry.is_symlink()) links.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order.
  std::sort(links.begin(), links.end());
  // The pre-commit link comes from `guard` in the loaded configuration, post-merge from the added
  // action.
  EXPECT_EQ(links, (std::vector<std::string>{"post-merge", "pre-commit"}));
  // The script's name follows its text.
  EXPECT_EQ(ReadText(HooksDir() / GitHookScriptName()), GitHookScriptText());
}

// The offer of built-in actions takes the hooks over with SetHooksPath
// alone: the scripts it writes must find the launcher they start.
TEST_F(GitHooksSyncTest, SetHooksPathInstallsTheLauncherTheScriptsStart) {
  const fs::path launcher = app_->paths->tools_dir / "torvy";
  // symlink_status() does not follow the link, so even a dangling launcher would count as present.
  ASSERT_FALSE(fs::exists(fs::symlink_status(launcher)));
  GitHooksConfig config = OpenGitHooksConfig(*app_);
  EXPECT_TRUE(SetHooksPath(config));
  EXPECT_EQ(HooksPath(), HooksDir().string());
  EXPECT_TRUE(fs::is_symlink(HooksDir() / "pre-commit"));
  ASSERT_TRUE(fs::is_symlink(launcher));
  // This check follows the link, so it proves that the launcher's target exists, which the one
  // above does not.
  EXPECT_TRUE(fs::is_regular_file(launcher));
  // Already ours: nothing to set, the launcher stays.
  EXPECT_FALSE(SetHooksPath(config));
  EXPECT_TRUE(fs::is_regular_file(launcher));
}

}  // namespace
}  // namespace torvy::cli::actions
