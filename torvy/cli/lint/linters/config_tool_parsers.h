// Parsers of the JSON reports of linters for build, CI and infrastructure
// files: actionlint (workflows) and buf (protocol buffers) print JSON
// lines; hadolint (Dockerfiles), haml-lint, buildifier (Bazel files) and
// cfn-lint (CloudFormation templates) print one document.
//
// Reported paths are resolved against the directory the tool ran in, the
// same way the run's own target is, so a run below the repository root
// names its files once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "torvy/cli/lint/linters/interface.h"

namespace torvy::cli::lint {

// Each line an array of errors on the run's single target; every error is
// high. GslException for a run of other than one target.
class Actionlint : public JsonLinesLinter {
 public:
  using JsonLinesLinter::JsonLinesLinter;
  std::vector<Diagnostic> ParseJsonLines(
      const std::vector<nlohmann::json>& lines,
      const ActionResult& result) const override;
};

// Each line one finding, high, except FILE_NO_DELETE, which is low and has
// no position. A finding without "path" is on the run's single target.
class Buf : public JsonLinesLinter {
 public:
  using JsonLinesLinter::JsonLinesLinter;
  std::vector<Diagnostic> ParseJsonLines(
      const std::vector<nlohmann::json>& lines,
      const ActionResult& result) const override;

  // The rule identifier lower-cased into the pattern, as buf's rule pages
  // are named. The formatting library's error for a malformed pattern.
  std::string FormatIssueUrl(std::string_view code) const override;
};

// An array of findings on the run's single target. Throws
// std::runtime_error "Unexpected level:'{}' reported from linter.".
class Hadolint : public JsonLinter {
 public:
  using JsonLinter::JsonLinter;
  std::vector<Diagnostic> ParseJsonResult(
      const nlohmann::json& document,
      const ActionResult& result) const override;
};

// {"files": [{"path", "offenses": [...]}]}; the linter's name is dropped
// from the front of its messages. Anything without "files" has no
// findings.
class HamlLint : public JsonLinter {
 public:
  using JsonLinter::JsonLinter;
  std::vector<Diagnostic> ParseJsonResult(
      const nlohmann::json& document,
      const ActionResult& result) const override;
};

// {"files": [{"filename", "warnings": [...]}]}; every warning is high and
// carries its own URL. A warning missing a member fails the parse.
class Buildifier : public JsonLinter {
 public:
  using JsonLinter::JsonLinter;
  std::vector<Diagnostic> ParseJsonResult(
      const nlohmann::json& document,
      const ActionResult& result) const override;
};

// An array of matches, every member required. Throws std::runtime_error
// "Unknown level type {}".
class Cfnlint : public JsonLinter {
 public:
  using JsonLinter::JsonLinter;
  std::vector<Diagnostic> ParseJsonResult(
      const nlohmann::json& document,
      const ActionResult& result) const override;
};

}  // namespace torvy::cli::lint
