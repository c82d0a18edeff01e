// The subcommands of `check` that report on a code-host check run without
// linting: `github_annotate` posts a report saved earlier with
// --github-annotate-file, and `finalize-github-check-run` asks the backend
// to close a check run that its CI job left open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "torvy/base/hardware/env_switches.h"

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::lint {

struct ClientOptions;

// GithubAnnotate()
//
// Creates a check run for `options.github_commit` on the code host and
// publishes the report in `file`. Returns 0, or 1 after printing "Failed to
// post annotations to github: ..." when the run cannot be created, the file
// cannot be read or does not hold a report, or publishing fails.
int GithubAnnotate(context::AppContext& context, const ClientOptions& options,
                   const std::filesystem::path& file);

struct FinalizeOptions {
  // "owner/name" of the repository holding the check run.
  std::string target;
  uint64_t check_run_id = 0;
  // The organisation's backend API token.
  std::string token;
};

// FinalizeGithubCheckRun()
//
// Asks the backend to close the check run as timed out unless it already
// completed, and says which happened. Returns 0 either way, 1 when the
// backend call fails.
int FinalizeGithubCheckRun(context::AppContext& context,
                           const FinalizeOptions& options,
                           const base::EnvLookup& env = base::GetEnv);

}  // namespace torvy::cli::lint
