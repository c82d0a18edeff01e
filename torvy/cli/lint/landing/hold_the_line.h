// Hold the line: keeps only the issues this change introduced, by comparing
// the current results with the upstream's. A linted file whose result
// exists on both sides is compared by annotated buffers (annodiff); one with
// no upstream result by its plain texts (srcdiff); a linter that does not
// hold the line has every finding counted as added (nodiff). The outcome is
// a landing state with its issues classified new, existing, fixed or
// unformatted. Not here: unused ignore directives (unused_directives.h).
#pragma once

#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/landing/hold_the_line_diff.h"
#include "torvy/cli/lint/landing/hold_the_line_types.h"
#include "torvy/cli/lint/landing/landing_state.h"

namespace torvy::cli::lint {

struct DiffModeGroups {
  FactoriesByNameByPath uf_for_annodiff_by_name_by_path;  // upstream
  FactoriesByNameByPath cf_for_annodiff_by_name_by_path;
  FactoriesByNameByPath cf_for_srcdiff_by_name_by_path;
  FactoriesByNameByPath cf_for_nodiff_by_name_by_path;
  std::vector<LandingState::Discard> discards;
};

// FindAndGroupDiagnosticFactoriesByDiffMode()
//
// Sorts the current diagnostics results into the three comparison roads;
// a result whose file is gone becomes a discard instead.
DiffModeGroups FindAndGroupDiagnosticFactoriesByDiffMode(
    const base::AbsolutePath& current_root, const HtlResults& upstream_results,
    const HtlResults& current_results, const HoldTheLineOptions& options);

// ComputeHoldTheLine()
//
// Fills `out` from scratch. Throws git::Exception when a diff fails, the
// file error when a text cannot be read and std::runtime_error for a linter
// without threshold; `out` is then unusable.
void ComputeHoldTheLine(HoldTheLineResult& out,
                        const base::AbsolutePath& upstream_root,
                        const HtlResults& upstream_results,
                        const base::AbsolutePath& current_root,
                        const HtlResults& current_results,
                        const HoldTheLineOptions& options);

// MergeIntoLandingState()
//
// The last step of ComputeHoldTheLine: classifies `removed` as fixed,
// `added` as new (unspecified without an upstream), the rest of the compared
// findings as existing, and adds one issue per formatter result that
// changes its file.
void MergeIntoLandingState(
    HoldTheLineResult& out, const std::vector<HtlDiagnostic>& removed,
    const std::vector<HtlDiagnostic>& added,
    const HtlDiagnosticsByLineByPath& cdd_for_annodiff_by_lineno_by_path,
    const HtlDiagnosticsByLineByPath& cdd_for_srcdiff_by_lineno_by_path,
    const HtlResults& current_results,
    std::vector<LandingState::Discard> discards,
    const HoldTheLineOptions& options);

}  // namespace torvy::cli::lint
