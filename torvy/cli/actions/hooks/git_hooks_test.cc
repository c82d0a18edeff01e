#include "torvy/cli/actions/hooks/git_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "torvy/base/exceptions.h"
#include "torvy/cli/actions/run/run_test_util.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"

namespace torvy::cli::actions {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadText;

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
    env_.Set("TORVY_STDIN_IS_TTY", std::nullopt);
    env_.Set("FIRST_EXIT", std::nullopt);
    env_.Set("SECOND_EXIT", std::nullopt);
  }

  int32_t Callback(const std::string& hook, std::string_view input,
                   std::vector<std::string> args = {}) {
    GitHooksCallbackOptions options;
    options.hook = hook;
    options.args = std::move(args);
    return GitHooksCallback(*app_, {}, options, input);
  }
};

TEST_F(GitHooksCallbackTest, EveryActionReadsTheHookInputFromTheStart) {
  const std::string refs = "refs/heads/main 1111 refs/heads/main 0000\n";
  EXPECT_EQ(Callback("pre-push", refs, {"origin", "file:///remote"}), 0);
  EXPECT_EQ(ReadText(repo_ / "first.txt"), refs);
  EXPECT_EQ(ReadText(repo_ / "second.txt"), refs);
  EXPECT_EQ(ReadText(repo_ / "args.txt"), "origin|pre-push\n");
  // Without a terminal the interactive action is left out.
  EXPECT_FALSE(fs::exists(repo_ / "asked.txt"));
}

TEST_F(GitHooksCallbackTest, FailureStopsLaterActionsAndNamesTheOperation) {
  struct Case {
    std::string hook;
    std::string blocked;  // empty: no blocked line
  };
  const Case cases[] = {
      {"pre-commit", "✖ Commit blocked by git hook 'first'\n"},
      {"pre-push", "✖ Push blocked by git hook 'first'\n"},
      {"post-commit", ""},
  };
  env_.Set("FIRST_EXIT", "3");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook);
    fs::remove(repo_ / "first.txt");
    fs::remove(repo_ / "second.txt");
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
    EXPECT_TRUE(fs::exists(repo_ / "second.txt"));
    EXPECT_TRUE(fs::exists(repo_ / "first.txt"));
  }
}

TEST_F(GitHooksCallbackTest, ActionsRunInTheOrderTheyWereEnabled) {
  // `second` fails first; `first`, enabled after it, never starts.
  env_.Set("SECOND_EXIT", "1");
  EXPECT_EQ(Callback("pre-commit", ""), 1);
  EXPECT_FALSE(fs::exists(repo_ / "first.txt"));
  EXPECT_THAT(Printed(), HasSubstr("Commit blocked by git hook 'second'"));
}

TEST_F(GitHooksCallbackTest, UnknownHookIsRefusedBeforeAnythingRuns) {
  for (const std::string hook : {"pre_commit", "../escape", ""}) {
    SCOPED_TRACE(hook);
    EXPECT_THROW(Callback(hook, "x"), base::UserException);
  }
  EXPECT_FALSE(fs::exists(repo_ / "first.txt"));
}

TEST_F(GitHooksCallbackTest, HookWithoutActionsPasses) {
  EXPECT_EQ(Callback("post-merge", ""), 0);
  EXPECT_EQ(Printed(), "");
}

}  // namespace
}  // namespace torvy::cli::actions
