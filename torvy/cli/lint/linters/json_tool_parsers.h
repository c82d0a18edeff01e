// Parsers of three tools' JSON reports: Semgrep's findings, ShellCheck's
// comments with their fixes, and Stylelint's warnings of each file.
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
      const nlohmann::json& document,
      const ActionResult& result) const override;
};

// An array of comments, each on the file it names (the run's first target
// when it names none), whose columns count characters and a tab up to the
// next multiple of eight; each file is read to turn them into byte offsets.
// Throws std::out_of_range for a position off its line or inside a character (a
// tab's expansion included), and std::runtime_error "Unknown level type {}".
class Shellcheck : public JsonLinter {
 public:
  using JsonLinter::JsonLinter;
  std::vector<Diagnostic> ParseJsonResult(
      const nlohmann::json& document,
      const ActionResult& result) const override;
};

// An array of file results whose "warnings" are the findings on the file
// its "source" names (a lone target's when it names none). Throws
// ExternalException for an empty array or anything else, and
// BatchFailureException for a result of a run of several targets that
// names no source.
class Stylelint : public JsonLinter {
 public:
  using JsonLinter::JsonLinter;
  std::vector<Diagnostic> ParseJsonResult(
      const nlohmann::json& document,
      const ActionResult& result) const override;
};

}  // namespace torvy::cli::lint
