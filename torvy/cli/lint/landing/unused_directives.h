// Unused ignore directives: reports the directives that suppressed nothing
// as findings of the built-in linter "torvy", and lets directives naming
// "torvy" silence those. Runs once per tree at the end of a run, after
// every result's directives were applied.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <functional>
#include <memory>
#include <string>

#include "torvy/cli/lint/landing/hold_the_line_types.h"
#include "torvy/cli/lint/landing/nocheck.h"

namespace torvy::cli::lint {

class LintContext;

// Per linter definition: its results' paths, and whether all its results
// name exactly the files it looked at.
struct LinterPathIndex {
  absl::flat_hash_map<std::string, absl::flat_hash_set<std::string>>
      paths_by_linter;
  absl::flat_hash_map<std::string, bool> exact_paths_by_linter;
};

// IndexResultPaths()
//
// Every result must carry its linter (the "torvy" results come later).
LinterPathIndex IndexResultPaths(const HtlResults& results);

// KeepNoCheckDiagnostic
//
// Whether unused directives of a linter may be reported: not when a notice
// marks the linter or its runtime unsupported, nor when one of its commands
// is outside the run's selection. "torvy" is always kept.
class KeepNoCheckDiagnostic {
 public:
  KeepNoCheckDiagnostic(std::shared_ptr<const LintContext> context,
                        absl::flat_hash_set<std::string> unsupported);

  // Throws GslException "linter != nullptr" for a linter the context lacks.
  bool operator()(const std::string& linter) const;

 private:
  std::shared_ptr<const LintContext> context_;
  absl::flat_hash_set<std::string> unsupported_;
};

// FilterTorvy()
//
// For one side: notes which linters looked at each parsed file, reports
// their directives that suppressed nothing ("ignore-does-nothing"), lets
// directives naming "torvy" silence the file's meta issues, and publishes
// what remains as one "torvy" result per file. Only adds to `results`.
void FilterTorvy(
    HtlResults& results, NoCheck& nocheck,
    const std::function<bool(const std::string&)>& keep,
    absl::flat_hash_map<std::string, absl::flat_hash_set<std::string>>
        paths_by_linter,
    absl::flat_hash_map<std::string, bool> exact_paths_by_linter);

// ReportUnusedDirectives()
//
// FilterTorvy over `results` with the paths they looked at.
void ReportUnusedDirectives(
    HtlResults& results, NoCheck& nocheck,
    const std::function<bool(const std::string&)>& keep);

}  // namespace torvy::cli::lint
