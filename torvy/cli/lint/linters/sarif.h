// SARIF logs: one reader turns a document's results into diagnostics, for
// tools that print the log (Sarif, SarifURI) and for detekt run through
// Gradle, which leaves "detekt.sarif" files below build directories.
//
//   std::vector<Diagnostic> out;
//   sarif::Parse(out, document, action_result, /*decode_uris=*/false);
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "torvy/cli/lint/linter.h"
#include "torvy/cli/lint/linters/interface.h"

namespace torvy::cli::lint {
namespace sarif {

// Parse()
//
// Appends one diagnostic per unsuppressed result with locations, in
// document order; what was appended before a failure stays. Each source
// file is read at most once per call. Throws ExternalException "Invalid
// JSON provided by tool {}" for a document without "runs",
// std::runtime_error "Unexpected severity:'{}' reported from linter.", the
// JSON library's errors for keys of the wrong type, and the discard and
// file errors of a region's file.
void Parse(std::vector<Diagnostic>& out, const nlohmann::json& document,
           const ActionResult& result, bool decode_uris);

// PathFromArtifactLocation()
//
// The "uri" of an artifact location without a leading "file://",
// percent-decoded when `decode_uris`. Throws ExternalException for a
// location without "uri" and std::invalid_argument for a malformed escape.
std::string PathFromArtifactLocation(const nlohmann::json& location,
                                     bool decode_uris);

// PercentDecode()
//
// Each "%" and two hexadecimal digits become that byte; "+" stays. Throws
// std::invalid_argument for any other "%".
std::string PercentDecode(std::string_view text);

}  // namespace sarif

// A SARIF log on the captured output; file URIs are taken as they stand.
class Sarif : public DiagnosticsLinter {
 public:
  using DiagnosticsLinter::DiagnosticsLinter;
  std::vector<Diagnostic> ParseDiagnostics(
      const ActionResult& result) const override;
};

// Like Sarif, for tools that percent-encode their file URIs.
class SarifURI : public DiagnosticsLinter {
 public:
  using DiagnosticsLinter::DiagnosticsLinter;
  std::vector<Diagnostic> ParseDiagnostics(
      const ActionResult& result) const override;
};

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
