// The records of the hold-the-line comparison: a finding as the comparison
// handles it, findings grouped by file and line, file texts and annotated
// buffers by path, the outcome of a diff, the keys of the compared result
// maps and the options and result of a whole comparison.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "torvy/cli/lint/context/lint_result.h"
#include "torvy/cli/lint/definition/level.h"
#include "torvy/cli/lint/definition/lint_settings.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/lint/results/diagnostic.h"

namespace torvy::cli::lint {

// One finding as hold-the-line handles it; copied freely into result lists.
struct HtlDiagnostic {
  std::string linter;
  std::string target_type;
  // The linted path whose result reported it (may be a directory).
  std::string target_path;
  // Owned by the result factory, which the comparison keeps alive.
  const Diagnostic* diagnostic = nullptr;
};

// By 1-based line; each line's findings sorted by column, then code.
using HtlDiagnosticsByLine =
    absl::flat_hash_map<int64_t, std::vector<HtlDiagnostic>>;
// By the findings' own file path.
using HtlDiagnosticsByLineByPath =
    absl::flat_hash_map<std::string, HtlDiagnosticsByLine>;
// File texts or annotated buffers.
using BuffersByPath = absl::flat_hash_map<std::string, std::string>;
// (upstream, current); a missing side is empty.
using BufferPairsByPath =
    absl::flat_hash_map<std::string, std::pair<std::string, std::string>>;

struct HtlDiffResult {
  // Upstream findings on deleted lines.
  std::vector<HtlDiagnostic> removed;
  // Current findings on added lines.
  std::vector<HtlDiagnostic> added;
};

// The key of the compared result maps. Identity is (name, path) only.
struct HtlResultKey {
  std::string linter;   // the linter definition's name
  std::string command;  // the linter command's name
  std::string name;     // "{linter}:{command}"
  std::string path;     // the linted path, repository-relative

  friend bool operator==(const HtlResultKey& a, const HtlResultKey& b) {
    return a.name == b.name && a.path == b.path;
  }
  template <typename H>
  friend H AbslHashValue(H h, const HtlResultKey& key) {
    return H::combine(std::move(h), key.name, key.path);
  }
};

using HtlResults = absl::flat_hash_map<HtlResultKey, LintResult>;

struct HoldTheLineOptions {
  // By linter name; every linter with findings must have one.
  const absl::flat_hash_map<std::string, Level>* thresholds = nullptr;
  // Linters whose findings are compared with the upstream's.
  const absl::flat_hash_set<std::string>* hold_the_line_linters = nullptr;
  // False for a plain run over all files: nothing is compared.
  bool compare_to_upstream = false;
  // Inputs that never count as new include inputs.
  const absl::flat_hash_set<std::string>* excluded_input_paths = nullptr;
  HoldTheLineMode mode = HoldTheLineMode::kLine;
};

struct HoldTheLineResult {
  // The current findings classified existing, and those classified new (or
  // unspecified without an upstream); they point into the current results.
  absl::flat_hash_set<const Diagnostic*> existing_diagnostics;
  absl::flat_hash_set<const Diagnostic*> new_diagnostics;
  // The results the comparison made itself (the unused-directive findings),
  // by file: the sets above point into them.
  absl::flat_hash_map<std::string, std::shared_ptr<const LintResultsFactory>>
      made_results;
  // Fills issues, unformatted_files, compare_to_upstream and discards.
  LandingState landing_state;
};

}  // namespace torvy::cli::lint
