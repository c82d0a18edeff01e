/*
 * Wraps a result factory so that findings outside the run's linter and code selection are dropped;
 * a null factory is returned as is.
 */
#include "torvy/cli/lint/landing/selection_filter.h"

#include <utility>

#include "torvy/cli/lint/landing/drop_diagnostics.h"

namespace torvy::cli::lint {

std::shared_ptr<const LintResultsFactory> FilterBySelection(
    std::shared_ptr<const LintResultsFactory> factory,
    const LinterSelection& selection) {
  if (factory == nullptr) return factory;
  auto selected = selection.linters.find(factory->base().linter_name);
  const CodeSelection* codes =
      selected == selection.linters.end() ? nullptr : &selected->second;
  // True means drop. With kOnly and the code E1 listed, E1 stays and E2 goes; otherwise E1 goes
  // and E2 stays.
  return DropDiagnostics(
      std::move(factory), [codes](const Diagnostic& diagnostic) {
        if (codes == nullptr) return true;
        const bool listed = codes->codes.contains(diagnostic.diagnostic_name);
        return codes->mode == CodeSelection::Mode::kOnly ? !listed : listed;
      });
}

}  // namespace torvy::cli::lint
