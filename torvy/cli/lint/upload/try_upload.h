// The upload of a finished lint session as a check run: its issues and its
// raw output (the saved upstream results a later run can hold the line
// against). Either one backend call carries everything, or, when the
// feature flag "enableCreateCheckRunUpload" is on, both go to presigned
// object-store addresses and a last call registers the run.
#pragma once

#include <optional>
#include <string>

#include "torvy/base/hardware/env_switches.h"

namespace torvy::cli::lint {

class Runner;

// TryUploadLintResults()
//
// Writes the raw output to the session's dump path when it has one, then,
// when the session has an upload target, uploads and returns "Upload
// succeeded (commit: {}, series: {})"; "" without a target. Throws
// base::UserException "Upload failed: [{}] {}" for a failed backend call,
// the HTTP upload's errors, std::runtime_error "Unsupported provider
// specified" and what serializing the raw output throws.
std::string TryUploadLintResults(const Runner& runner,
                                 const base::EnvLookup& env = base::GetEnv);

}  // namespace torvy::cli::lint
