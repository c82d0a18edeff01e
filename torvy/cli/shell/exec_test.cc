/*
 * Checks the two functions that shape the child's environment, on ProcessEnvironment objects built
 * in the tests, so no command is run and no linter is loaded.
 */
#include "torvy/cli/shell/exec.h"

#include <gtest/gtest.h>

#include "torvy/base/process/process_environment.h"

namespace torvy::cli::shell {
namespace {

TEST(ExecTest, ValuesAreJoinedAndPathKeepsTheCurrentOneBehind) {
  base::ProcessEnvironment env = {"PATH=/usr/bin:/bin", "KEEP=1", "X=old"};
  // The set sorts its values: "/r/b", "/r/a" come out as "/r/a:/r/b", and "2", "1" as "1:2". X
  // loses its old value, while PATH keeps it at the end.
  ApplyEnvValues({{"PATH", {"/r/b", "/r/a"}}, {"X", {"2", "1"}}, {"NEW", {""}}},
                 env);
  EXPECT_EQ(env.Get("PATH"), "/r/a:/r/b:/usr/bin:/bin");
  EXPECT_EQ(env.Get("X"), "1:2");
  EXPECT_EQ(env.Get("NEW"), "");
  EXPECT_EQ(env.Get("KEEP"), "1");
  // Without a PATH the list ends with an empty entry, as the text says.
  base::ProcessEnvironment bare;
  ApplyEnvValues({{"PATH", {"/a"}}}, bare);
  EXPECT_EQ(bare.Get("PATH"), "/a:");
}

TEST(ExecTest, DownloadedToolsComeFirstInTheirOrder) {
  struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/usr/bin:/c/tools/x/bin:/bin:/c/tools/y",
       "/c/tools/x/bin:/c/tools/y:/usr/bin:/bin"},
      {"/usr/bin:/bin", "/usr/bin:/bin"},
      {"/c/toolsmith:/usr/bin", "/c/toolsmith:/usr/bin"},  // a text prefix
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    base::ProcessEnvironment env = {std::string("PATH=") + c.path};
    DownloadsFirstOnPath("/c/tools", env);
    EXPECT_EQ(env.Get("PATH"), c.expected);
  }
  // With no PATH at all the function returns early and leaves it unset, unlike the empty PATH
  // above, which stays set and empty.
  base::ProcessEnvironment none = {"HOME=/h"};
  DownloadsFirstOnPath("/c/tools", none);
  EXPECT_EQ(none.Get("PATH"), std::nullopt);
}

}  // namespace
}  // namespace torvy::cli::shell
