// The CI mode of a check run: one lint pass without prompts, then either
// the upload of the results or the judged results (JSON, text, the report
// file for later annotation, failure details in log groups), with a failing
// check waived by a pull-request bot command.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "torvy/base/hardware/env_switches.h"
#include "torvy/cli/lint/run/github_check_run.h"
#include "torvy/cli/lint/run/user_check.h"

namespace torvy::cli::lint {

struct ClientOptions;
struct LandingState;

// What the CI mode asks of its surroundings.
struct CiHooks {
  base::EnvLookup env;
  // Whether a bot command of the pull request waives the failing check;
  // asked only when the check fails and a code-host token and commit were
  // given.
  std::function<bool()> waived;
  // Opens the check run on the code host; asked before linting when the
  // options request one (CheckRunRequested()).
  std::function<std::unique_ptr<CheckRunPublisher>()> open_check_run;
};

// CiCheck()
//
// Runs the CI mode on `session`; fills `landing_state` (unless uploading)
// and returns the exit code: 0 passing, waived or uploaded, else 1.
int CiCheck(const CheckIo& io, CheckSession& session,
            const ClientOptions& options, const CiHooks& hooks,
            LandingState& landing_state);

// CheckRunRequested()
//
// Whether the options ask for a check run on the code host
// (--torvy-annotate or --github-annotate).
bool CheckRunRequested(const ClientOptions& options);

// CiCheckRunOptions()
//
// The check run a CI check asks for: through the backend with
// --torvy-annotate; its details link --github-annotate-details-url, else
// the Actions run of GITHUB_REPOSITORY and GITHUB_RUN_ID on the code host,
// else the documentation site.
GithubCheckRunOptions CiCheckRunOptions(const ClientOptions& options,
                                        const source_control::RepoConfig& repo,
                                        const base::EnvLookup& env);

}  // namespace torvy::cli::lint
