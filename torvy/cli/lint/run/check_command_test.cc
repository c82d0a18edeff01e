// `check` parsed as the program parses it: flags that act as the parser
// meets them, option values, and the fix-ups of the command callback and
// CommonCallback. The daemon may not be started here, so every run that gets
// that far ends in the connection's refusal, after the options are settled.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/cli/options_validator.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/lint/definition/client_options.h"
#include "torvy/cli/lint/run/commands.h"
#include "torvy/cli/lint/run/run.h"
#include "torvy/cli/process/options.h"
#include "torvy/cli/source_control/git_test_util.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;

// Gives each test its own repository with one commit, and its own home and cache directories, so
// the result does not depend on the machine's settings. Tests call Parse and then inspect options_
// and exit_code_.
class CheckCommandTest : public ::testing::Test {
 protected:
  CheckCommandTest() {
    env_.Set("TORVY_CACHE", (dir_.path() / "cache").string());
    env_.Set("HOME", (dir_.path() / "home").string());
    // Tokens set in the developer's shell would satisfy the rules that tie --upload and --series
    // to a token, and the cases that expect a parse error would then pass parsing.
    env_.Set("TORVY_TOKEN", std::nullopt);
    env_.Set("GITHUB_TOKEN", std::nullopt);
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(repo_);
    // The branch name is fixed because the pre-push tests refer to `main` and refs/heads/main,
    // while git's default name depends on its configuration.
    source_control::testing::Git(repo_, {"init", "-q", "-b", "main"});
    source_control::testing::WriteFile(repo_ / "a.sh", "echo a\n");
    source_control::testing::WriteFile(repo_ / ".torvy" / "torvy.yaml",
                                       "version: 0.1\n");
    source_control::testing::Git(repo_, {"add", "-A"});
    // HOME points to an empty directory, so git finds no user identity there. The commit gets one
    // on its command line.
    source_control::testing::Git(
        repo_, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit",
                "-q", "-m", "initial"});
    saved_cwd_ = fs::current_path();
    // Relative arguments such as a.sh, and the default of --root, are taken from the current
    // directory.
    fs::current_path(repo_);
  }
  // The destructor body runs before the members are destroyed, so the process has left the
  // repository by the time dir_ is destroyed.
  ~CheckCommandTest() override { fs::current_path(saved_cwd_); }

  // Parses `torvy ARGS`; returns the error text of the run, if any.
  std::optional<std::string> Parse(std::vector<std::string> args) {
    // Each call builds a new context, app and options, so values from an earlier command line do
    // not carry over. exit_code_ is not reset here; a test that needs a known starting value sets
    // it itself.
    context_ = std::make_unique<context::AppContext>(
        context::TryPreparePaths(repo_, dir_.path() / "cache"),
        context::RunMode::kClient, context::RepoKind::kGit);
    root_ = std::make_unique<CLI::App>("", "torvy");
    // A repeated option takes its last value. CLI11 copies these defaults into options as they are
    // added, so this must come before the setup calls below.
    root_->option_defaults()->multi_option_policy(
        CLI::MultiOptionPolicy::TakeLast);
    // Lets a global flag written after the subcommand reach the root app, as in `check --analyze
    // --ci`. Subcommands inherit this setting when they are created, so it also has to come first.
    root_->fallthrough();
    context_->options.SetupCli(root_.get(), true);
    auto daemon = std::make_shared<process::Options>();
    daemon->allow_daemon_start = false;
    options_ = SetupCliCheck(*context_, *root_, validator_, exit_code_, daemon);
    // CLI11 takes a vector of arguments in reverse order and consumes it from the back.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
      root_->parse(reversed);
    } catch (const CLI::ParseError& e) {
      // The prefix separates errors of the command line itself from those thrown by a callback.
      // ParseError is also a std::exception, so its handler has to stand first.
      return "parse: " + std::string(e.what());
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    // No exception was thrown, so the outcome is in exit_code_.
    return std::nullopt;
  }

  // Getting this text back shows that parsing and the option fix-ups succeeded and that the run
  // went as far as connecting to the daemon.
  static constexpr char kNoDaemon[] =
      "Daemon is not running and --allow-daemon-start is false";

  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("check-command-test");
  context::testing::EnvOverride env_;
  // Initialised from dir_, so it must stay declared after it.
  const fs::path repo_ = dir_.path() / "repo";
  fs::path saved_cwd_;
  std::unique_ptr<context::AppContext> context_;
  std::unique_ptr<CLI::App> root_;
  base::OptionsValidator validator_;
  int exit_code_ = 0;
  std::shared_ptr<ClientOptions> options_;
};

// Flags act in the order written. For `--ci check --fix`, --ci turns ci on, then --fix clears it
// and selects kApplyAll. The row with --upload shows an exception: uploading puts the run in CI
// mode with kPromptUser even though --fix came after --ci. The two --all rows cover the step in
// CheckCallback that turns prompting into skipping.
TEST_F(CheckCommandTest, TheLastOfCiFixAndAnalyzeDecidesTheMode) {
  struct Case {
    std::vector<std::string> args;
    bool ci;
    bool analyze;
    AutofixMode autofix;
  } cases[] = {
      {{"--ci", "check"}, true, false, AutofixMode::kPromptUser},
      {{"--ci", "check", "--fix"}, false, false, AutofixMode::kApplyAll},
      {{"--ci", "check", "--no-fix"}, false, false, AutofixMode::kSkipAll},
      {{"--ci", "check", "--analyze"}, false, true, AutofixMode::kPromptUser},
      {{"check", "--analyze", "--ci"}, true, false, AutofixMode::kPromptUser},
      {{"check", "--fix", "--analyze"}, false, true, AutofixMode::kPromptUser},
      {{"--ci", "check", "--fix", "--upload", "--token", "t", "--series", "s"},
       true,
       false,
       AutofixMode::kPromptUser},
      {{"check", "--all"}, false, false, AutofixMode::kSkipAll},
      {{"check", "--all", "--fix"}, false, false, AutofixMode::kApplyAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Parse(c.args), kNoDaemon);
    EXPECT_EQ(options_->ci, c.ci);
    EXPECT_EQ(options_->session_type,
              c.ci ? ClientSessionType::kCi : ClientSessionType::kCli);
    EXPECT_EQ(options_->analyze, c.analyze);
    EXPECT_EQ(options_->autofix_mode, c.autofix);
    // CheckCallback assigns the real agent name after connecting, which does not happen here.
    EXPECT_EQ(options_->user_agent, "unknown");
  }
}

TEST_F(CheckCommandTest, OptionValues) {
  EXPECT_EQ(Parse({"check", "-t", "GIT-PUSH"}), kNoDaemon);
  EXPECT_EQ(options_->trigger, Trigger::kGitPush);
  // The number of an enum value is accepted in place of its name, and 1 is kGitCommit.
  EXPECT_EQ(Parse({"check", "--trigger", "1"}), kNoDaemon);
  EXPECT_EQ(options_->trigger, Trigger::kGitCommit);
  EXPECT_EQ(Parse({"check"}), kNoDaemon);
  EXPECT_EQ(options_->trigger, Trigger::kManual);
  // This flag is on by default, which is why the next command line turns it off with "=false".
  EXPECT_TRUE(options_->github_annotate_new_only);
  EXPECT_FALSE(base::OptionGiven(options_->torvy_annotate_option));
  EXPECT_FALSE(options_->htl_factories_path.has_value());

  EXPECT_EQ(Parse({"check", "--github-annotate-new-only=false",
                   "--github-annotate-details-url=https://ci.example/run/1",
                   "--htl-factories-path=factories.pb", "--torvy-annotate"}),
            kNoDaemon);
  EXPECT_FALSE(options_->github_annotate_new_only);
  EXPECT_EQ(options_->github_annotate_details_url, "https://ci.example/run/1");
  EXPECT_EQ(options_->htl_factories_path, "factories.pb");
  EXPECT_TRUE(base::OptionGiven(options_->torvy_annotate_option));
  // The bare flag stores 0, so the ID alone would not show that the flag was given; the
  // OptionGiven check above does.
  EXPECT_EQ(options_->torvy_annotate, 0u);

  // A word after a blank is a path of `check`, not the option's value.
  EXPECT_EQ(Parse({"check", "--dump-factories-path", "a.sh"}), kNoDaemon);
  // The flag was given without a value, so the path is present but empty.
  EXPECT_TRUE(options_->dump_factories_path.has_value());
  EXPECT_EQ(options_->paths, std::vector<fs::path>{"a.sh"});

  EXPECT_EQ(Parse({"check", "--torvy-annotate=77"}), kNoDaemon);
  EXPECT_EQ(options_->torvy_annotate, 77u);
}

// The cases cover an unknown trigger word, --upload without a series, --series without a token,
// --replace without --upload, and a negative check run ID.
TEST_F(CheckCommandTest, ParseErrorsStopBeforeAnyCallback) {
  const std::vector<std::vector<std::string>> cases = {
      {"check", "--trigger", "sometimes"},
      {"check", "--upload", "--token", "t"},
      {"check", "--series", "s"},
      {"check", "--replace"},
      {"check", "--torvy-annotate=-1"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::optional<std::string> error = Parse(args);
    ASSERT_TRUE(error.has_value());
    // rfind with position 0 is a starts-with test. It confirms that the parser raised the error,
    // not a callback.
    EXPECT_EQ(error->rfind("parse: ", 0), 0u) << *error;
  }
  // The token missing from the cases above now comes from the environment and satisfies --upload.
  // ci is then on although --ci was not given.
  env_.Set("TORVY_TOKEN", "from-env");
  EXPECT_EQ(Parse({"check", "--upload", "--series", "s"}), kNoDaemon);
  EXPECT_EQ(options_->token, "from-env");
  EXPECT_TRUE(options_->ci);
}

TEST_F(CheckCommandTest,
       SamplingChecksEverythingWithoutFixesUnlessPathsAreGiven) {
  // When CheckCallback looks at --all, `all` is still false. Both it and kSkipAll are set later in
  // the run because --sample came without paths. With a.sh given, neither changes.
  EXPECT_EQ(Parse({"check", "--sample", "3"}), kNoDaemon);
  EXPECT_TRUE(options_->all);
  EXPECT_EQ(options_->autofix_mode, AutofixMode::kSkipAll);
  EXPECT_EQ(Parse({"check", "--sample", "3", "a.sh"}), kNoDaemon);
  EXPECT_FALSE(options_->all);
  EXPECT_EQ(options_->autofix_mode, AutofixMode::kPromptUser);
}

TEST_F(CheckCommandTest, VerboseAndExplicitOptions) {
  EXPECT_EQ(Parse({"--debug", "check"}), kNoDaemon);
  EXPECT_TRUE(options_->verbose);
  // A global option such as --debug does not count as an explicit option of `check`, while --force
  // below does.
  EXPECT_FALSE(options_->explicit_options);
  EXPECT_EQ(Parse({"check", "--force"}), kNoDaemon);
  EXPECT_TRUE(options_->explicit_options);
  // An option filled from its environment variable is not a choice made on
  // this command line.
  env_.Set("GITHUB_TOKEN", "gh");
  EXPECT_EQ(Parse({"check"}), kNoDaemon);
  EXPECT_EQ(options_->github_token, "gh");
  EXPECT_FALSE(options_->explicit_options);
}

// An empty result instead of kNoDaemon shows that CheckCallback returned early for the subcommand.
TEST_F(CheckCommandTest, SubcommandsRunNoCheck) {
  EXPECT_EQ(Parse({"check", "upgrade"}), std::nullopt);
  EXPECT_EQ(exit_code_, 1);
  // A check would ask for the daemon; `list` refuses JSON output first.
  exit_code_ = 0;
  EXPECT_EQ(Parse({"--output=json", "check", "list"}), std::nullopt);
  EXPECT_EQ(exit_code_, 1);
}

TEST_F(CheckCommandTest, PrePushInputOfOneFieldNamesTheRef) {
  source_control::testing::WriteFile(dir_.path() / "push", "main\n");
  EXPECT_EQ(Parse({"check", "--commit-ref-from-pre-push",
                   (dir_.path() / "push").string()}),
            kNoDaemon);
  EXPECT_EQ(options_->commit_ref, "main");

  // A line of four fields gives local ref, local object, remote ref and remote object. The local
  // ref here does not exist, so the run must fail with an error of its own before it tries the
  // daemon.
  source_control::testing::WriteFile(dir_.path() / "push",
                                     "nowhere 1234 refs/heads/x 0000\n");
  std::optional<std::string> error = Parse(
      {"check", "--commit-ref-from-pre-push", (dir_.path() / "push").string()});
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(*error, kNoDaemon);
}

TEST_F(CheckCommandTest, PrePushInputNamesEveryRefButDeletedOnes) {
  // Git writes an object name of forty zeros for a ref that does not exist on one side of the
  // push.
  const std::string zeros(40, '0');
  for (const auto& [name, object] :
       std::vector<std::pair<std::string, std::string>>{
           {"v1", "HEAD"}, {"of-tree", "HEAD^{tree}"}}) {
    source_control::testing::Git(
        repo_, {"-c", "user.name=T", "-c", "user.email=t@example.com", "tag",
                "-a", name, "-m", "release", object});
  }
  const std::string deleted = "(delete) " + zeros + " refs/heads/gone 1234\n";
  // An annotated tag takes its commit along and is checked as that commit;
  // a tag of a tree has no commit to check.
  const std::string tag = "refs/tags/v1 5678 refs/tags/v1 " + zeros + "\n";
  const std::string tree_tag =
      "refs/tags/of-tree 9abc refs/tags/of-tree " + zeros + "\n";
  // Of the five lines, the deleted branch and the tree tag drop out. The other three keep the
  // order of the input, and the first of them also becomes commit_ref.
  source_control::testing::WriteFile(
      dir_.path() / "push", "refs/heads/main 1234 refs/heads/main " + zeros +
                                "\n" + deleted + tag + tree_tag +
                                "HEAD 1234 refs/heads/other 1234\n");
  EXPECT_EQ(Parse({"check", "--commit-ref-from-pre-push",
                   (dir_.path() / "push").string()}),
            kNoDaemon);
  EXPECT_EQ(
      options_->pushed_refs,
      (std::vector<std::string>{"refs/heads/main", "refs/tags/v1", "HEAD"}));
  EXPECT_EQ(options_->commit_ref, "refs/heads/main");

  // Nothing left to check: the command ends before any daemon.
  source_control::testing::WriteFile(dir_.path() / "push", deleted + tree_tag);
  // Starts at 1 so that the 0 expected below must have been written by this run.
  exit_code_ = 1;
  EXPECT_EQ(Parse({"check", "--commit-ref-from-pre-push",
                   (dir_.path() / "push").string()}),
            std::nullopt);
  EXPECT_EQ(exit_code_, 0);
}

}  // namespace
}  // namespace torvy::cli::lint
