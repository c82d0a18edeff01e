// A linter whose output is read by a parser object of class X (a
// LinterInterface): running the tool stays with Linter, parsing and the
// exit-code error go to the parser.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "torvy/cli/lint/context/linter.h"

namespace torvy::cli::lint {

template <typename X>
class ExecutionLinter final : public Linter {
 public:
  // The parser gets a copy of the command of its own.
  ExecutionLinter(const LintContext* context, const LinterCommand& command)
      : Linter(context, LinterCommand(command)),
        parser_(std::make_shared<const X>(LinterCommand(command))) {}

  // The parser may adjust the built command line.
  std::vector<std::string> BuildCommand(
      const base::AbsolutePath& run_root, ExecutionContext& execution,
      ActionContext& action_context) const override {
    std::vector<std::string> args =
        Linter::BuildCommand(run_root, execution, action_context);
    parser_->AdjustCommand(args, run_root, action_context);
    return args;
  }

  LintResultsMap ParseResult(const ActionResult& result) const override {
    return parser_->Parse(result);
  }
  void ThrowExitCodeError(ActionResult& result) const override {
    parser_->ThrowExitCodeError(result);
  }

  const X& parser() const { return *parser_; }

 private:
  std::shared_ptr<const X> parser_;
};

}  // namespace torvy::cli::lint
