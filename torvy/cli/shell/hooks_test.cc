/*
 * Runs InitializeHooks() and EnsureStartupLine() against a scratch cache and home directory, so
 * the start-up files of whoever runs the tests stay untouched. The tests call the internal
 * overload with an explicit release type, because the public one takes it from the running build,
 * and a development build writes nothing. The fixture sets the environment in its constructor,
 * before the code under test reads it.
 */
#include "torvy/cli/shell/hooks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/context_test_util.h"

namespace torvy::cli::shell {
namespace {

namespace fs = std::filesystem;
using context::testing::EnvOverride;
using context::testing::ScratchDir;

class HooksTest : public ::testing::Test {
 protected:
  HooksTest() {
    env_.Set("TORVY_CACHE", (dir_.path() / "cache").native());
    env_.Set("HOME", (dir_.path() / "home").native());
    // Settles the detection on bash without a `ps` run. The next line clears a value inherited
    // from a developer's own shell, which would otherwise stop the start-up step.
    env_.Set("SHELL", "/bin/bash");
    env_.Set("TORVY_SHELL_HOOKS_LOADED", std::nullopt);
    fs::create_directories(dir_.path() / "home");
  }

  fs::path hooks() const { return dir_.path() / "cache" / "shell-hooks"; }
  fs::path bashrc() const { return dir_.path() / "home" / ".bashrc"; }

  ScratchDir dir_;
  EnvOverride env_;
  context::AppContext context_{nullptr, context::RunMode::kClient,
                               context::RepoKind::kNone};
  ShellSet shells_;
};

// Even a forced run stops before the directory is made.
TEST_F(HooksTest, DevelopmentBuildsWriteNothing) {
  internal::InitializeHooks(shells_, context_, /*force_rc=*/true,
                            base::ReleaseType::kDev);
  EXPECT_FALSE(fs::exists(hooks()));
  EXPECT_FALSE(fs::exists(bashrc()));
}

TEST_F(HooksTest, WritesEveryHookAndOnlyChangedOnesAgain) {
  internal::InitializeHooks(shells_, context_, /*force_rc=*/false,
                            base::ReleaseType::kProd);
  for (const Shell* shell : shells_.shells_) {
    EXPECT_TRUE(fs::is_regular_file(hooks() / (shell->name() + ".rc")));
  }
  // Not enforced and not forced: the start-up file stays untouched.
  EXPECT_FALSE(fs::exists(bashrc()));
  const auto stamp = fs::last_write_time(hooks() / "fish.rc");
  std::ofstream(hooks() / "zsh.rc") << "changed";
  // Moved an hour back, so that a rewrite would show as a different time even where timestamps are
  // coarse. The changed zsh.rc is the counterpart that must be written again.
  fs::last_write_time(hooks() / "fish.rc", stamp - std::chrono::hours(1));
  internal::InitializeHooks(shells_, context_, /*force_rc=*/true,
                            base::ReleaseType::kProd);
  EXPECT_EQ(fs::last_write_time(hooks() / "fish.rc"),
            stamp - std::chrono::hours(1));
  std::stringstream zsh;
  zsh << std::ifstream(hooks() / "zsh.rc").rdbuf();
  EXPECT_EQ(zsh.str().find("changed"), std::string::npos);
  std::stringstream rc;
  rc << std::ifstream(bashrc()).rdbuf();
  // Compares the whole file, so anything besides the one sourcing line would fail here too.
  EXPECT_EQ(rc.str(), shells_.bash.SourceLine(hooks() / "bash.rc"));
}

TEST_F(HooksTest, ActiveHooksLeaveTheStartupFileAlone) {
  // An empty value is enough, since the code asks only whether the variable exists. The hook files
  // are still written, as that step comes before the check.
  env_.Set("TORVY_SHELL_HOOKS_LOADED", "");
  internal::InitializeHooks(shells_, context_, /*force_rc=*/true,
                            base::ReleaseType::kProd);
  EXPECT_TRUE(fs::exists(hooks() / "bash.rc"));
  EXPECT_FALSE(fs::exists(bashrc()));
}

TEST_F(HooksTest, StartupLineIsAddedOnce) {
  std::ofstream(bashrc()) << "# mine\n";
  EnsureStartupLine(shells_.bash, dir_.path() / "home", "/c/bash.rc");
  // The second call finds the line in the file and returns without appending.
  EnsureStartupLine(shells_.bash, dir_.path() / "home", "/c/bash.rc");
  std::stringstream rc;
  rc << std::ifstream(bashrc()).rdbuf();
  EXPECT_EQ(rc.str(), "# mine\n" + shells_.bash.SourceLine("/c/bash.rc"));
  // Elvish's directory is made first.
  EnsureStartupLine(shells_.elvish, dir_.path() / "home", "/c/elvish.rc");
  EXPECT_TRUE(
      fs::exists(dir_.path() / "home" / ".config" / "elvish" / "rc.elv"));
}

}  // namespace
}  // namespace torvy::cli::shell
