// Parsers of three Python tools: pylint's JSON messages (with its crashes
// told apart), mypy's text report with column numbers and error codes, and
// bandit's JSON report. Each may cover several files per run: findings
// carry their file as trigger path.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <vector>

#include "torvy/cli/lint/linters/interface.h"

namespace torvy::cli::lint {

// An array of message objects, every member required; a "type" outside
// info/refactor/convention/warning/error/fatal throws std::runtime_error
// "Unknown level type {}".
class Pylint : public JsonLinter {
 public:
  explicit Pylint(LinterCommand command);
  ~Pylint() override;

  // ReadJson()
  //
  // The output as JSON. A traceback, "[Filtered]" or an AST crash on the
  // first line throws ExternalException; any failure becomes
  // UserException naming the module when standard error says one is
  // missing.
  nlohmann::json ReadJson(const ActionResult& result) const override;

  std::vector<Diagnostic> ParseJsonResult(
      const nlohmann::json& document,
      const ActionResult& result) const override;

 private:
  std::unique_ptr<const RE2> missing_module_;
};

// Lines "path:line:column: error: message  [code]" become high diagnostics;
// notes at one position become one note diagnostic, their texts joined with
// ". ", except those that point at a definition. Other lines are ignored;
// output without either kind of line goes to RefuseUnreadReport(). Sorted
// by path, line and column.
class Mypy : public DiagnosticsLinter {
 public:
  using DiagnosticsLinter::DiagnosticsLinter;
  std::vector<Diagnostic> ParseDiagnostics(
      const ActionResult& result) const override;
};

// The "results" of bandit's report; a severity outside high/medium/low
// throws std::runtime_error "Unknown level type {}".
class Bandit : public JsonLinter {
 public:
  using JsonLinter::JsonLinter;
  std::vector<Diagnostic> ParseJsonResult(
      const nlohmann::json& document,
      const ActionResult& result) const override;
};

}  // namespace torvy::cli::lint
