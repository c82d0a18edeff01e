// The --filter selection: drops the findings of linters and codes the run
// did not select.
#pragma once

#include <memory>

#include "torvy/cli/lint/context/linter_selection.h"
#include "torvy/cli/lint/results/lint_results.h"

namespace torvy::cli::lint {

// FilterBySelection()
//
// `factory` without the diagnostics of a linter `selection` lacks, nor of a
// code its selection of codes leaves out. Other results stay as they are.
std::shared_ptr<const LintResultsFactory> FilterBySelection(
    std::shared_ptr<const LintResultsFactory> factory,
    const LinterSelection& selection);

}  // namespace torvy::cli::lint
