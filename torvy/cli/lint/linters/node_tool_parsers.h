// Parsers of two JavaScript tools' JSON reports: ESLint's file results
// with their fixes, and markdownlint's findings, which it writes to
// standard error.
#pragma once

#include <vector>

#include "torvy/cli/lint/linters/interface.h"

namespace torvy::cli::lint {

// ESLint's "-f json" report: a list of file results, each with messages.
// Ignore notices are skipped; a fix becomes an autofix when the file is
// plain ASCII up to the fix's end (its offsets count UTF-16 units).
class EslintLinter : public JsonLinter {
 public:
  using JsonLinter::JsonLinter;
  std::vector<Diagnostic> ParseJsonResult(
      const nlohmann::json& document,
      const ActionResult& result) const override;

  // Throws TorvyException, whose details suggest installing the project's
  // dependencies when ESLint could not load them, nesting ExternalException
  // "eslint exited with exit_code={}".
  void ThrowExitCodeError(ActionResult& result) const override;
};

// markdownlint's "--json" report on standard error; every finding is low.
class Markdownlint : public JsonLinter {
 public:
  using JsonLinter::JsonLinter;
  // Standard error as JSON; an empty array when it is empty.
  nlohmann::json ReadJson(const ActionResult& result) const override;
  std::vector<Diagnostic> ParseJsonResult(
      const nlohmann::json& document,
      const ActionResult& result) const override;
};

}  // namespace torvy::cli::lint
