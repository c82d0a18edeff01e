// Arcanist's lint messages in JSON, on one file per run, with replacement
// fixes.
#pragma once

#include <vector>

#include "torvy/cli/lint/linters/interface.h"

namespace torvy::cli::lint {

// An array of messages; a missing member takes its default. A message with
// "ReplacementText" gets one fix that replaces "OriginalText" at its
// position. Throws std::runtime_error "Unexpected severity:'{}' reported
// from linter." for a severity other than error, autofix, warning, advice
// or disabled, and std::out_of_range for a fix off its file.
class Arcanist : public JsonLinter {
 public:
  using JsonLinter::JsonLinter;
  std::vector<Diagnostic> ParseJsonResult(
      const nlohmann::json& document,
      const ActionResult& result) const override;
};

}  // namespace torvy::cli::lint
