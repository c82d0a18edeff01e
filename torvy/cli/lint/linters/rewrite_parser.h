// Parsers that need no findings: Rewrite pairs a formatter's input with its
// output as one whole-file result per file (printed on the output, or
// written in place), and PassFail turns a failing exit code into one issue
// on the whole file.
#pragma once

#include "torvy/cli/lint/linters/interface.h"

namespace torvy::cli::lint {

class Rewrite : public LinterInterface {
 public:
  using LinterInterface::LinterInterface;

  // Printing mode reads the single target and the output; an empty output
  // for a non-blank file throws ExternalException. In-place mode reads
  // every file of the action under the run root and the workspace root.
  LintResultsMap Parse(const ActionResult& result) const override;
};

class PassFail : public LinterInterface {
 public:
  using LinterInterface::LinterInterface;

  // Exit code 0: no issues. Otherwise the trimmed output is the message;
  // a blank one throws UserException.
  LintResultsMap Parse(const ActionResult& result) const override;
};

}  // namespace torvy::cli::lint
