// The parser of tools whose output the user describes with a regular
// expression: every match is one diagnostic, and its named groups "path",
// "line", "col", "severity", "code" and "message" give the fields.
#pragma once

#include <vector>

#include "torvy/cli/lint/linters/interface.h"

namespace torvy::cli::lint {

class RegexLinter : public DiagnosticsLinter {
 public:
  using DiagnosticsLinter::DiagnosticsLinter;

  // Searches the output from left to right, each search starting where the
  // previous match ended (so "^" also matches there). A pattern that does
  // not compile finds nothing. Throws UserException for a match without a
  // path or with a name captured twice, ExternalException for a line or
  // column that is not a number. No match at all goes to
  // RefuseUnreadReport().
  std::vector<Diagnostic> ParseDiagnostics(
      const ActionResult& result) const override;
};

}  // namespace torvy::cli::lint
