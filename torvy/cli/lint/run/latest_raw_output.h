// `check get-latest-raw-output`: fetches the raw output (the serialized lint
// result factories) of the latest check run uploaded in a series, so that a
// CI job can hold the line against the upstream results without linting the
// upstream commit.
#pragma once

#include <filesystem>

#include "torvy/base/hardware/env_switches.h"

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::lint {

struct CheckUploadOptions;

// GetLatestRawOutput()
//
// Writes the raw output of the series' latest check run to `results`
// (replaced whole, never left partly written) and prints that run's commit
// hash without a line feed; for a series without check runs prints
// "Starting a new series of check runs" and writes nothing. Returns 0;
// throws base::UserException "Failed to download latest raw check output"
// after printing a failed backend call, "Failed to download latest raw check
// output: HTTP {} from {}" for an answer other than 2xx and "Failed to
// download latest raw check output: {}" with a failed download's error
// (without the address's query), and the repository lookup's errors.
int GetLatestRawOutput(context::AppContext& context,
                       const CheckUploadOptions& options,
                       const std::filesystem::path& results,
                       const base::EnvLookup& env = base::GetEnv);

}  // namespace torvy::cli::lint
