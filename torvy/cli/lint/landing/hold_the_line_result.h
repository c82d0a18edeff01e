// Hold the line for a run: both sides' results in the comparison's key
// form, compared with the session's options.
//
//   HoldTheLineResult htl = HoldTheLine(*session, ToHtlResults(current),
//                                       ToHtlResults(upstream), mode);
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <string>

#include "torvy/cli/lint/context/lint_result.h"
#include "torvy/cli/lint/context/linter_query.h"
#include "torvy/cli/lint/definition/lint_settings.h"
#include "torvy/cli/lint/landing/hold_the_line_types.h"

namespace torvy::cli::lint {

class SessionContext;

// A run's collected results, by query.
using QueryResults = absl::flat_hash_map<LinterQueryResult, LintResult>;

// ToHtlResults()
//
// The comparison's key form; of two queries with one identity the first
// met stays. Every query must carry its linter.
HtlResults ToHtlResults(const QueryResults& results);

// HoldTheLine()
//
// The session's comparison of `current` with `upstream`: against the
// upstream tree when the session knows one, else every finding is
// unspecified. `excluded_input_paths` are the inputs of a stored upstream
// (null: none); they count only when the session was given one. Throws
// what the comparison throws.
HoldTheLineResult HoldTheLine(
    const SessionContext& session, const HtlResults& current,
    const HtlResults& upstream, HoldTheLineMode mode,
    const absl::flat_hash_set<std::string>* excluded_input_paths = nullptr);

}  // namespace torvy::cli::lint
