// Test helpers: a process environment that shares no directory with the
// user's, and a git repository set up for linting.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/source_control/git_test_util.h"

namespace torvy::cli::lint::testing {

// Points the caches, home, XDG directories and TMPDIR into `scratch` and
// turns telemetry off.
inline void IsolateUserDirectories(context::testing::EnvOverride& env,
                                   const std::filesystem::path& scratch) {
  env.Set("TORVY_CACHE", (scratch / "cache").string());
  env.Set("TORVY_PLUGINS_CACHE", std::nullopt);
  env.Set("TORVY_TELEMETRY", "OFF");
  env.Set("HOME", (scratch / "home").string());
  env.Set("XDG_CACHE_HOME", std::nullopt);
  env.Set("XDG_CONFIG_HOME", std::nullopt);
  env.Set("TMPDIR", scratch.string());
}

// A repository on branch "main" whose .torvy/torvy.yaml is `config` and
// whose .gitignore hides the rest of .torvy (and `extra_ignored` lines).
// Nothing is committed yet.
inline void InitLintRepo(const std::filesystem::path& repo,
                         const std::string& config,
                         const std::string& extra_ignored = "") {
  std::filesystem::create_directories(repo / ".torvy");
  source_control::testing::Git(repo, {"init", "-q", "-b", "main"});
  source_control::testing::WriteFile(
      repo / ".gitignore", ".torvy/*\n!.torvy/torvy.yaml\n" + extra_ignored);
  source_control::testing::WriteFile(repo / ".torvy" / "torvy.yaml", config);
}

}  // namespace torvy::cli::lint::testing
