// clang-tidy and other LLVM tools: the linter reads the YAML document the
// tool writes when asked to export its fixes, one diagnostic per entry of
// its "Diagnostics", with the fixes of the message and its notes as
// autofixes (llvm_fixes.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/linters/llvm_fixes.h"

namespace torvy::cli::lint {

class LlvmLinter final : public Linter {
 public:
  using Linter::Linter;

  // ParseResult()
  //
  // One result for the run's single target, read by ReadLlvmFixes(); throws
  // what that throws.
  LintResultsMap ParseResult(const ActionResult& result) const override;

  // None for "clang-diagnostic-error", a compiler error that has no page.
  std::string FormatIssueUrl(std::string_view code) const override;
};

}  // namespace torvy::cli::lint
