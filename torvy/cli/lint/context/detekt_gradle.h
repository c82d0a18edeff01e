// detekt run through Gradle: a linter of its own rather than an output
// parser, since it collects the report files a run leaves behind and reads
// them with the SARIF reader.
#pragma once

#include <memory>

#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/linters/sarif.h"

namespace torvy::cli::lint {

// detekt through Gradle: after the run, the "detekt.sarif" files below
// "build" directories of the run root are collected and read.
class DetektGradle final : public Linter {
 public:
  DetektGradle(const LintContext* context, const LinterCommand& command);
  ~DetektGradle() override;

  // Adds every "detekt.sarif" with a "build" component, outside ".git", to
  // the run's additional files.
  void AfterRun(ActionResult& result) const override;

  // One result for the single target. Throws UserException when the tasks
  // failed and left no report.
  LintResultsMap ParseResult(const ActionResult& result) const override;

 private:
  class Reports;
  std::shared_ptr<const Reports> reports_;
};

}  // namespace torvy::cli::lint
