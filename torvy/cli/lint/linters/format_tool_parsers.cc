#include "torvy/cli/lint/linters/format_tool_parsers.h"

#include <absl/strings/numbers.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "torvy/base/exceptions.h"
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
      throw base::ExternalException(fmt::format("shfmt exited with exit_code={}",
                                                result.linter.exit_code));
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
  // Bytes that are no UTF-8 would end the patterns' "." early.
  const std::string cleaned = ReplaceInvalidUtf8(result.linter.std_err);
  const std::string_view text = cleaned;
  std::vector<Diagnostic> diagnostics;
  Diagnostic pending;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    const std::string_view line = text.substr(
        start, end == std::string_view::npos ? std::string_view::npos
                                             : end - start);
    const re2::StringPiece view(line.data(), line.size());
    std::string headline;
    re2::StringPiece file, line_number, column;
    if (RE2::FullMatch(view, *headline_, &headline)) {
      pending = Diagnostic();
      pending.message = std::move(headline);
      pending.diagnostic_name = "error";
    } else if (RE2::PartialMatch(view, *place_, &file, &line_number,
                                 &column)) {
      pending.line = Decimal(std::string_view(line_number.data(),
                                              line_number.size()));
      pending.column = Decimal(std::string_view(column.data(), column.size()));
      pending.file_path =
          MakeDiagnosticPath(result, std::string_view(file.data(), file.size()));
      diagnostics.push_back(pending);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (result.linter.exit_code == 1 && diagnostics.empty()) {
    throw base::ExternalException(
        "Exit code was 1 but no diagnostics were found");
  }
  return diagnostics;
}

}  // namespace torvy::cli::lint
