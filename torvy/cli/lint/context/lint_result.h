// The result of one linter command on one path, as the end of a run
// compares and publishes it: the shared factory, the inputs the run read and
// the query that asked for it.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <string>

#include "torvy/cli/lint/context/linter_query.h"
#include "torvy/cli/lint/definition/linter_input_type.h"
#include "torvy/cli/lint/results/lint_results.h"

namespace torvy::cli::lint {

struct LintResult {
  // Input path (repository-relative) to how it was found.
  absl::flat_hash_map<std::string, LinterInputType> known_inputs;
  // Null when the run gave nothing to show. Shared, never copied.
  std::shared_ptr<const LintResultsFactory> factory;
  // Its linter is null for the program's own findings.
  LinterQueryResult query;
  // The result's paths name exactly the files the linter looked at.
  bool exact_paths = false;
};

}  // namespace torvy::cli::lint
