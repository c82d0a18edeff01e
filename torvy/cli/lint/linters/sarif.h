// SARIF logs: one reader turns a document's results into diagnostics, for
// tools that print the log (Sarif, SarifURI) and for detekt run through
// Gradle (detekt_gradle.h), which leaves "detekt.sarif" files below build
// directories.
//
//   std::vector<Diagnostic> out;
//   sarif::Parse(out, document, action_result, /*decode_uris=*/false);
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace torvy::cli::lint
