// The paths the actions commands show.
#include "torvy/cli/actions/commands/commands.h"

#include <gtest/gtest.h>

#include "torvy/cli/config/paths.h"

namespace torvy::cli::actions {
namespace {

TEST(DisplayPathTest, RelativeToTheRepositoryRoot) {
  config::Paths paths;
  paths.repo_root = "/work/repo";
  const struct {
    const char* path;
    const char* shown;
  } cases[] = {
      {"", ""},
      {"/work/repo/.torvy/actions/lint/2026.yaml",
       ".torvy/actions/lint/2026.yaml"},
      {"/work/repo/./out/../out/report.yaml", "out/report.yaml"},
      // Joined to the root first.
      {"out/report.yaml", "out/report.yaml"},
      // Outside the repository, as the cache is without its links.
      {"/nonexistent-torvy-test-root/cache/repos/x/actions/a.yaml",
       "/nonexistent-torvy-test-root/cache/repos/x/actions/a.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DisplayPath(paths, c.path), c.shown);
  }
}

}  // namespace
}  // namespace torvy::cli::actions
