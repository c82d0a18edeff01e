#include "torvy/cli/lint/linters/format_tool_parsers.h"

#include <absl/container/flat_hash_set.h>
#include <absl/strings/numbers.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"
#include "torvy/cli/lint/results/line_index.h"

namespace torvy::cli::lint {
namespace {

// What shfmt calls its input when it reads standard input.
constexpr std::string_view kStandardInput = "<standard input>";

// A decimal group of a match; a number too large for the field fails the
// parse instead of wrapping.
uint64_t Decimal(std::string_view digits) {
  uint64_t value = 0;
  if (!absl::SimpleAtoi(absl::string_view(digits.data(), digits.size()),
                        &value)) {
    throw base::ExternalException(
        fmt::format("Position out of range: {}", digits));
  }
  return value;
}

}  // namespace

LintResultsMap Shfmt::Parse(const ActionResult& result) const {
  if (result.linter.exit_code != 1) return Rewrite::Parse(result);
  RefuseLineFeedNames(result, result.linter.std_err);

  static const RE2 error_line(R"((.*):(\d+):(\d+): (.*))");
  ResultsBase base = MakeResultsBase(/*duration=*/0);
  const std::string group_name = FileGroupName(result);
  LintResultsMap map;
  // Bytes that are no UTF-8 would end the pattern's "." early.
  const std::string errors = ReplaceInvalidUtf8(result.linter.std_err);
  re2::StringPiece remaining(errors);
  re2::StringPiece file, line, column, message;
  while (RE2::FindAndConsume(&remaining, error_line, &file, &line, &column,
                             &message)) {
    Diagnostic diagnostic;
    const std::string_view name(file.data(), file.size());
    // Formatting standard input, shfmt has no file name to give.
    diagnostic.file_path =
        name == kStandardInput && result.paths.size() == 1
            ? MakeDiagnosticPath(result, result.paths.front().string())
            : MakeDiagnosticPath(result, name);
    diagnostic.line = Decimal(std::string_view(line.data(), line.size()));
    diagnostic.column = Decimal(std::string_view(column.data(), column.size()));
    diagnostic.message = std::string(message);
    diagnostic.diagnostic_name = "parse";
    diagnostic.level = Level::kHigh;
    const base::RelativePath key = diagnostic.file_path.path;
    // Later errors in a file mostly follow from the first.
    if (map.contains(key)) continue;
    std::vector<Diagnostic> one;
    one.push_back(std::move(diagnostic));
    map[key] = std::make_shared<DiagnosticsLintResults::Factory>(
        base, group_name, std::move(one));
  }
  if (map.empty()) {
    if (remaining.empty()) {
      throw base::ExternalException(fmt::format(
          "shfmt exited with exit_code={}", result.linter.exit_code));
    }
    throw base::ExternalException(
        fmt::format("shfmt error: '{}'", std::string_view(remaining)));
  }
  return map;
}

Taplo::Taplo(LinterCommand command)
    : DiagnosticsLinter(std::move(command)),
      headline_(std::make_unique<const RE2>("error: (.+)")),
      place_(std::make_unique<const RE2>(R"(.* (.+):(\d+):(\d+))")) {}

Taplo::~Taplo() = default;

std::vector<Diagnostic> Taplo::ParseDiagnostics(
    const ActionResult& result) const {
  // A name holding a line feed would be cut at it.
  RefuseLineFeedNames(result, result.linter.std_err);
  // Bytes that are no UTF-8 would end the patterns' "." early.
  const std::string cleaned = ReplaceInvalidUtf8(result.linter.std_err);
  const std::string_view text = cleaned;
  const bool batch = result.paths.size() > 1;
  std::vector<Diagnostic> diagnostics;
  absl::flat_hash_set<DiagnosticPath> reported;
  size_t invalid_files = 0;
  Diagnostic pending;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    const std::string_view line = text.substr(
        start,
        end == std::string_view::npos ? std::string_view::npos : end - start);
    const re2::StringPiece view(line.data(), line.size());
    std::string headline;
    re2::StringPiece file, line_number, column;
    if (RE2::FullMatch(view, *headline_, &headline)) {
      pending = Diagnostic();
      pending.message = std::move(headline);
      pending.diagnostic_name = "error";
    } else if (RE2::PartialMatch(view, *place_, &file, &line_number, &column)) {
      pending.line =
          Decimal(std::string_view(line_number.data(), line_number.size()));
      pending.column = Decimal(std::string_view(column.data(), column.size()));
      // The expression takes the name from its last space on; a target
      // whose name holds spaces is found by the whole name before the
      // position.
      const std::string_view before = line.substr(
          0, static_cast<size_t>(file.data() - line.data()) + file.size());
      std::string_view name(file.data(), file.size());
      for (const base::RelativePath& target : result.paths) {
        const std::string& candidate = target.string();
        if (candidate.size() <= name.size() || !before.ends_with(candidate)) {
          continue;
        }
        const size_t at = before.size() - candidate.size();
        if (at == 0 || before[at - 1] == '/' || before[at - 1] == ' ') {
          name = before.substr(at);
        }
      }
      pending.file_path = MakeDiagnosticPath(result, name);
      pending.trigger_path = pending.file_path;
      reported.insert(pending.file_path);
      diagnostics.push_back(pending);
    } else if (line.find(" invalid file ") != std::string_view::npos) {
      ++invalid_files;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // A file taplo found invalid without pointing into it (one that is no
  // UTF-8) fails when linted alone; in a run of several its failure would
  // pass unseen.
  if (batch && result.linter.exit_code == 1 &&
      (diagnostics.empty() || invalid_files > reported.size())) {
    throw BatchFailureException();
  }
  if (result.linter.exit_code == 1 && diagnostics.empty()) {
    throw base::ExternalException(
        "Exit code was 1 but no diagnostics were found");
  }
  return diagnostics;
}

}  // namespace torvy::cli::lint
