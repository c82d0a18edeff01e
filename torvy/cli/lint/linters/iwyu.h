// include-what-you-use: its report of the #include lines each file should
// add and remove becomes one issue on the run's single target, whose one
// fix makes every suggested change.
#pragma once

#include "torvy/cli/lint/linters/interface.h"

namespace torvy::cli::lint {

// Additions go before a file's first line that begins with "#include";
// removals delete whole lines. A removal naming a line the file does not
// have is dropped with a warning. Throws the file errors when a named file
// cannot be read.
class Iwyu : public LinterInterface {
 public:
  using LinterInterface::LinterInterface;
  LintResultsMap Parse(const ActionResult& result) const override;
};

}  // namespace torvy::cli::lint
