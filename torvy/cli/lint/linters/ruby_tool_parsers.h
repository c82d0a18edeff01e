// Parsers of two Ruby tools' JSON reports: rubocop's offenses per file
// (with what it says on standard error as one more issue) and brakeman's
// warnings on one application.
#pragma once

#include <vector>

#include "torvy/cli/lint/linters/interface.h"

namespace torvy::cli::lint {

// The "files" of rubocop's report, each offense with the byte range it
// covers. Output that is not JSON gives nothing; text on standard error
// becomes a high "internal" issue on the first target, placed first.
class Rubocop : public DiagnosticsLinter {
 public:
  using DiagnosticsLinter::DiagnosticsLinter;
  std::vector<Diagnostic> ParseDiagnostics(
      const ActionResult& result) const override;
};

// The "warnings" of brakeman's report on the run's single target, all
// medium, each file relative to the report's "app_path".
class Brakeman : public JsonLinter {
 public:
  using JsonLinter::JsonLinter;
  std::vector<Diagnostic> ParseJsonResult(
      const nlohmann::json& document,
      const ActionResult& result) const override;
};

}  // namespace torvy::cli::lint
