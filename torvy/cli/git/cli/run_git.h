// The git program as the git commands run it.
#pragma once

#include <string>
#include <vector>

#include "torvy/base/process/execute.h"

namespace torvy::cli::git {

// RunGit()
//
// Runs git with `args` in the current directory and the program's own
// environment, capturing both outputs when `capture`. Throws
// ProcessException when git cannot be started.
base::ExecutionResult RunGit(std::vector<std::string> args, bool capture);

// ExitCodeOf()
//
// git's exit code; a signal that ended it gives its number, negated.
int ExitCodeOf(const base::ExecutionResult& result);

}  // namespace torvy::cli::git
