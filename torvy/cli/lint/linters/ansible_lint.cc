/*
 * Splits a run's output into lines, matches each against one pattern and builds a diagnostic from
 * its five captures. The diagnostics leave together in a map with a single entry, keyed by the
 * file the run was for. One bad line or severity throws, so no partial result is returned.
 */
#include "torvy/cli/lint/linters/ansible_lint.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"
#include "torvy/cli/lint/results/line_index.h"

namespace torvy::cli::lint {
namespace {

// Five words fall onto three levels. The comparison is case-sensitive, so `low` throws.
Level AnsibleLevel(const std::string& word) {
  if (word == "VERY_LOW" || word == "LOW") return Level::kLow;
  if (word == "MEDIUM") return Level::kMedium;
  if (word == "HIGH" || word == "VERY_HIGH") return Level::kHigh;
  throw std::runtime_error(
      fmt::format("Unable to parse level for ansible-lint: {}", word));
}

}  // namespace

// The first group is greedy, so a path may hold colons: `a:b.yml:3: [x] [LOW] m` splits into
// `a:b.yml` and `3`.
Ansible::Ansible(LinterCommand command)
    : LinterInterface(std::move(command)),
      line_(std::make_unique<const RE2>(
          R"((.+):([0-9]+): \[(.+)\] \[(.+)\] (.+)\n)")) {}

Ansible::~Ansible() = default;

LintResultsMap Ansible::Parse(const ActionResult& result) const {
  PRECONDITION(result.paths.size() == 1);
  // The entry is keyed by the run's path, while each diagnostic keeps the path printed in its
  // line; the two may differ.
  const base::RelativePath key = ActionDirectory(result) / result.paths.front();
  // Bytes that are no UTF-8 would end the pattern's "." early.
  const std::string output = ReplaceInvalidUtf8(result.GetOutput());
  const LineIndex lines(output, 1);
  std::vector<Diagnostic> diagnostics;
  for (const std::string_view line : lines.lines()) {
    std::string path, number, code, severity, message;
    // The pattern ends with the line feed: a last line without one fails.
    if (!RE2::FullMatch(line, *line_, &path, &number, &code, &severity,
                        &message)) {
      throw std::runtime_error(
          fmt::format("Unable to parse line in ansible-lint format: {}", line));
    }
    Diagnostic& diagnostic = diagnostics.emplace_back();
    // Needs `code` before it is moved into the diagnostic's name below.
    diagnostic.issue_url = FormatIssueUrl(code);
    diagnostic.file_path = MakeDiagnosticPath(result, path);
    // std::out_of_range beyond 64 bits.
    diagnostic.line = std::stoull(number);
    diagnostic.column = 1;
    diagnostic.level = AnsibleLevel(severity);
    diagnostic.message = std::move(message);
    diagnostic.diagnostic_name = std::move(code);
  }
  LintResultsMap map;
  map[key] = std::make_shared<DiagnosticsLintResults::Factory>(
      MakeResultsBase(result.duration), "ansible", std::move(diagnostics));
  return map;
}

}  // namespace torvy::cli::lint
