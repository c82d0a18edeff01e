// Parsers of three tools' JSON reports on one target file: Semgrep's
// findings, ShellCheck's comments with their fixes, and Stylelint's
// warnings.
#pragma once

#include <vector>

#include "torvy/cli/lint/linters/interface.h"

namespace torvy::cli::lint {

// An object whose "matches" (or, from current releases, "results") list
// the findings; every finding is high.
class Semgrep : public JsonLinter {
 public:
  using JsonLinter::JsonLinter;
  std::vector<Diagnostic> ParseJsonResult(
      const nlohmann::json& document, const ActionResult& result) const override;
};

// An array of comments, each on the file it names (the run's first target
// when it names none), whose columns count characters and a tab up to the
// next multiple of eight; each file is read to turn them into byte offsets. Throws std::out_of_range for a position
// off its line or inside a character (a tab's expansion included), and
// std::runtime_error "Unknown level type {}".
class Shellcheck : public JsonLinter {
 public:
  using JsonLinter::JsonLinter;
  std::vector<Diagnostic> ParseJsonResult(
      const nlohmann::json& document, const ActionResult& result) const override;
};

// An array of exactly one file result whose "warnings" are the findings,
// all on the run's first target. Throws ExternalException for any other
// array.
class Stylelint : public JsonLinter {
 public:
  using JsonLinter::JsonLinter;
  std::vector<Diagnostic> ParseJsonResult(
      const nlohmann::json& document, const ActionResult& result) const override;
};

}  // namespace torvy::cli::lint
