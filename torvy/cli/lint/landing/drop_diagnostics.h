// What the per-result issue steps share: a diagnostics result rebuilt
// without the findings a step drops.
#pragma once

#include <functional>
#include <memory>

#include "torvy/cli/lint/results/diagnostic.h"
#include "torvy/cli/lint/results/lint_results.h"

namespace torvy::cli::lint {

// DropDiagnostics()
//
// `factory` without the diagnostics `drop` is true for, asked in their
// order; `factory` itself when it drops none or holds no diagnostics.
std::shared_ptr<const LintResultsFactory> DropDiagnostics(
    std::shared_ptr<const LintResultsFactory> factory,
    const std::function<bool(const Diagnostic&)>& drop);

}  // namespace torvy::cli::lint
