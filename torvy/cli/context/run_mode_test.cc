/*
 * Runs one table of modes through both RunModeName and LogFileName, including a value outside the
 * enumeration, which has no name and shares the unknown mode's log file.
 */
#include "torvy/cli/context/run_mode.h"

#include <gtest/gtest.h>

namespace torvy::cli::context {
namespace {

TEST(RunModeTest, NamesAndLogFiles) {
  struct {
    RunMode mode;
    std::string_view name;
    std::string_view log_file;
  } cases[] = {
      {RunMode::kClient, "kClient", "cli.log"},
      {RunMode::kDaemon, "kDaemon", "daemon.log"},
      {RunMode::kLspProxy, "kLspProxy", "lsp_proxy.log"},
      {RunMode::kUnknown, "kUnknown", "unknown.log"},
      {static_cast<RunMode>(7), "", "unknown.log"},
  };
  for (const auto& c : cases) {
    // Traced as a number because the last row has no name.
    SCOPED_TRACE(static_cast<int>(c.mode));
    EXPECT_EQ(RunModeName(c.mode), c.name);
    EXPECT_EQ(LogFileName(c.mode), c.log_file);
  }
}

}  // namespace
}  // namespace torvy::cli::context
