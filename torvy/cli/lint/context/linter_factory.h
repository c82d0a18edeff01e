// The one place where a linter command becomes its linter object: the
// command's output kind picks the parser that reads its output.
#pragma once

#include <memory>

#include "torvy/cli/lint/context/linter.h"

namespace torvy::cli::lint {

// CreateLinter()
//
// A new linter of `command` in `context`. Throws GslException for a command
// without definition, std::runtime_error "No linter" for an output kind
// above 32, and what the linter's construction throws. A kind whose parser
// is not available yet gives a linter that fails every run before its tool
// starts.
std::unique_ptr<Linter> CreateLinter(const LintContext& context,
                                     const LinterCommand& command);

// A linter of an output kind that cannot be read yet: it can be configured,
// listed and prepared, but every run fails with UserException "Linter {}:
// output kind {} is not supported yet".
class UnsupportedOutputLinter final : public Linter {
 public:
  using Linter::Linter;

  void CheckRunnable() const override;
  LintResultsMap ParseResult(const ActionResult& result) const override;
};

// The configuration's name of an output kind, "rewrite" to "iwyu".
std::string_view OutputTypeName(OutputType type);

}  // namespace torvy::cli::lint
