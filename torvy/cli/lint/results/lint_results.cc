#include "torvy/cli/lint/results/lint_results.h"

namespace torvy::cli::lint {

// Out of line, so the vtables live in one object file.
LintResultsFactory::~LintResultsFactory() = default;
LintResults::~LintResults() = default;

}  // namespace torvy::cli::lint
