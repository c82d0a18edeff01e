// Findings printed as Language Server Protocol diagnostics in JSON, either
// an object {"diagnostics": [...]} or the bare list, on one target file.
// The document is checked against an embedded JSON schema first, so a tool
// author gets the validator's explanation of a wrong shape.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "torvy/cli/lint/linters/interface.h"

namespace valijson {
class Schema;
}

namespace torvy::cli::lint {

namespace lsp::proto::v1 {
class Diagnostic;
}

class LspJson : public DiagnosticsLinter {
 public:
  explicit LspJson(LinterCommand command);
  ~LspJson() override;

  // Throws UserException "Linter did not produce valid JSON, error was:\n{}",
  // "Linter did not produce valid LSP JSON, error was:\n{}" and "Could not
  // parse result from linter. {}", std::invalid_argument "invalid severity
  // value: {}", and the file errors of a target read for a range. Empty
  // output is no diagnostics, unless RefuseUnreadReport() refuses it.
  std::vector<Diagnostic> ParseDiagnostics(
      const ActionResult& result) const override;

 private:
  std::unique_ptr<valijson::Schema> schema_;
};

// ConvertFromProto()
//
// One protocol diagnostic on `file` (its key in the run), 0-based positions
// made 1-based; the target below `run_root` is read for a non-empty range.
Diagnostic ConvertFromProto(const lsp::proto::v1::Diagnostic& diagnostic,
                            const base::RelativePath& file,
                            const base::AbsolutePath& run_root);

}  // namespace torvy::cli::lint
