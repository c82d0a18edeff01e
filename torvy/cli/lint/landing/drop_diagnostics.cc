/*
 * Filters a diagnostics result through a predicate. One pass copies the kept findings and notes
 * whether a finding was dropped; a new factory is built only then, so an unchanged result keeps
 * its identity.
 */
#include "torvy/cli/lint/landing/drop_diagnostics.h"

#include <utility>
#include <vector>

#include "torvy/cli/lint/results/diagnostics_lint_results.h"

namespace torvy::cli::lint {

std::shared_ptr<const LintResultsFactory> DropDiagnostics(
    std::shared_ptr<const LintResultsFactory> factory,
    const std::function<bool(const Diagnostic&)>& drop) {
  const auto* diagnostics =
      dynamic_cast<const DiagnosticsLintResults::Factory*>(factory.get());
  // A null factory ends here too, since the cast gives null for it as well.
  if (diagnostics == nullptr) return factory;
  std::vector<Diagnostic> kept;
  bool removed = false;
  for (const Diagnostic& diagnostic : diagnostics->diagnostics()) {
    if (drop(diagnostic)) {
      removed = true;
    } else {
      kept.push_back(diagnostic);
    }
  }
  if (!removed) return factory;
  // The kept findings passed the factory's checks when it was made.
  return std::make_shared<DiagnosticsLintResults::Factory>(
      DiagnosticsLintResults::Factory::Restored{}, diagnostics->base(),
      diagnostics->file_group_name(), std::move(kept));
}

}  // namespace torvy::cli::lint
