// Parsers of three toolchains' machine-readable reports, each run on one
// target and filed as one result under it: golangci-lint's JSON report,
// cargo clippy's JSON messages and terraform validate's JSON report.
#pragma once

#include "torvy/cli/lint/linters/interface.h"

namespace torvy::cli::lint {

// {"Issues": [...], "Report": {"Warnings", "Error"}}: issues become
// diagnostics, with golangci-lint's whole-line replacements as autofixes
// (the file is read under the run root); report warnings are logged and
// the report's error is one high diagnostic on the target.
class GolangCiLint : public LinterInterface {
 public:
  using LinterInterface::LinterInterface;
  LintResultsMap Parse(const ActionResult& result) const override;
};

// One JSON message per line. Compiler messages with spans become
// diagnostics on the files cargo names relative to the directory of the
// nearest Cargo.lock; their machine-applicable suggestions become
// autofixes. Throws UserException when no Cargo.lock lies between the
// target and the run root, and when cargo exits 101 without any message.
class Clippy : public LinterInterface {
 public:
  using LinterInterface::LinterInterface;
  LintResultsMap Parse(const ActionResult& result) const override;
};

// {"format_version": "1.x", "diagnostics": [...]}: every entry becomes a
// diagnostic. Throws ExternalException "Invalid format version: '{}'" and
// std::invalid_argument for format version 2.0 and above.
class TerraformValidate : public LinterInterface {
 public:
  using LinterInterface::LinterInterface;
  LintResultsMap Parse(const ActionResult& result) const override;
};

}  // namespace torvy::cli::lint
