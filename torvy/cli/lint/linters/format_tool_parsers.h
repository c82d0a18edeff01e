// Parsers of two tools that report on standard error when they cannot read
// their input: the shell formatter shfmt, whose syntax errors become one
// issue per file, and the TOML toolkit taplo, whose error report is a
// headline followed by the places it points at.
#pragma once

#include <memory>
#include <vector>

#include "torvy/cli/lint/linters/rewrite_parser.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace torvy::cli::lint {

// A formatter: exit code 1 means shfmt could not parse the file, and the
// first "file:line:column: message" reported for each file becomes its
// result; any other exit code is read as the formatted file. Throws
// ExternalException "shfmt exited with exit_code={}" or "shfmt error:
// '{}'" for exit code 1 without an error line.
class Shfmt : public Rewrite {
 public:
  using Rewrite::Rewrite;
  LintResultsMap Parse(const ActionResult& result) const override;
};

// Every place line after an "error: " headline is one high diagnostic with
// the headline's text, on the target the line names (its whole name, spaces
// included). Throws ExternalException "Exit code was 1 but no diagnostics
// were found"; in a run of several targets, BatchFailureException instead,
// and also when more files are called invalid than have a place.
class Taplo : public DiagnosticsLinter {
 public:
  explicit Taplo(LinterCommand command);
  ~Taplo() override;

  std::vector<Diagnostic> ParseDiagnostics(
      const ActionResult& result) const override;

 private:
  std::unique_ptr<const re2::RE2> headline_;
  std::unique_ptr<const re2::RE2> place_;
};

}  // namespace torvy::cli::lint
