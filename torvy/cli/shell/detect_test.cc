#include "torvy/cli/shell/detect.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "torvy/cli/context/context_test_util.h"

namespace torvy::cli::shell {
namespace {

using context::testing::EnvOverride;

TEST(DetectTest, FindShellByNameTakesTheSetOrder) {
  const ShellSet shells;
  struct {
    const char* text;
    const Shell* expected;
  } cases[] = {
      {"/usr/bin/zsh", &shells.zsh},
      {"-zsh", &shells.zsh},
      {"/opt/zsh/bin/bash", &shells.bash},  // bash before zsh
      {"/x/fish-elvish", &shells.elvish},   // elvish before fish
      {"/bin/tcsh", &shells.tcsh},
      {"/bin/sh", nullptr},
      {"BASH", nullptr},  // case-sensitive
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FindShellByName(shells, c.text), c.expected);
  }
}

TEST(DetectTest, PsOutputGivesTheParentsShell) {
  const ShellSet shells;
  struct {
    const char* output;
    const Shell* expected;
  } cases[] = {
      {"    PID TTY      STAT   TIME COMMAND\n"
       "   4242 pts/1    Ss     0:00 -zsh\n",
       &shells.zsh},
      {"  PID TTY          TIME CMD\n 4242 pts/1    00:00:00 fish\n",
       &shells.fish},
      {"  PID TTY      STAT   TIME COMMAND\n"
       " 4242 pts/1    S      0:00 /usr/bin/elvish -norc\n",
       &shells.elvish},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(ShellOfPsOutput(shells, c.output), c.expected);
  }
}

TEST(DetectTest, PsOutputFailures) {
  const ShellSet shells;
  EXPECT_THROW(
      ShellOfPsOutput(shells, "  PID TTY  TIME CMD\n 1 ?   00:00:00 sh\n"),
      NotDetected);
  // The header alone: no process line.
  EXPECT_THROW(ShellOfPsOutput(shells, "  PID TTY  TIME CMD\n"), NotDetected);
  try {
    ShellOfPsOutput(shells, "no header here\n 1 bash\n");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not parse ps command column from ''");
  }
  // A process line that ends before the column.
  EXPECT_THROW(ShellOfPsOutput(shells, "   PID TTY  TIME CMD\n 1\n"),
               std::out_of_range);
}

TEST(DetectTest, ShellVariableWinsBeforePs) {
  const ShellSet shells;
  EnvOverride env;
  env.Set("SHELL", "/usr/bin/zsh");
  EXPECT_EQ(DetectShell(shells), &shells.zsh);
  // Only the text from the first "/" counts.
  env.Set("SHELL", "fish/usr/bin/tcsh");
  EXPECT_EQ(DetectShell(shells), &shells.tcsh);
  env.Set("SHELL", "fish");
  EXPECT_EQ(DetectShell(shells), &shells.fish);
}

TEST(DetectTest, WithoutAShellVariableThePsOfTheParentDecides) {
  // The test runner's parent is no supported shell under ctest, but may be
  // one by hand: either answer comes from a real `ps` run.
  const ShellSet shells;
  EnvOverride env;
  env.Set("SHELL", "/bin/sh");
  try {
    const Shell* shell = DetectShell(shells);
    EXPECT_NE(shell, nullptr);
  } catch (const NotDetected&) {
  }
}

}  // namespace
}  // namespace torvy::cli::shell
