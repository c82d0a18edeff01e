// A linter whose output is read by a parser object of class X (a
// LinterInterface): running the tool stays with Linter, parsing and the
// exit-code error go to the parser.
#pragma once

#include <memory>
#include <utility>

#include "torvy/cli/lint/linter.h"

namespace torvy::cli::lint {

template <typename X>
class ExecutionLinter final : public Linter {
 public:
  // The parser gets a copy of the command of its own.
  ExecutionLinter(const LintContext* context, const LinterCommand& command)
      : Linter(context, LinterCommand(command)),
        parser_(std::make_shared<const X>(LinterCommand(command))) {}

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
