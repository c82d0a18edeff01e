#include "torvy/cli/lint/linters/python_tool_parsers.h"

#include <absl/container/flat_hash_map.h>
#include <absl/strings/str_join.h>
#include <absl/strings/str_split.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/linters/help_addresses.h"
#include "torvy/cli/lint/results/line_index.h"

namespace torvy::cli::lint {
namespace {

using nlohmann::json;

Level PylintLevel(const std::string& type) {
  const std::string word = LocaleLower(type);
  if (word == "info" || word == "refactor" || word == "convention") {
    return Level::kLow;
  }
  if (word == "warning") return Level::kMedium;
  if (word == "error" || word == "fatal") return Level::kHigh;
  throw std::runtime_error(fmt::format("Unknown level type {}", word));
}

Level BanditLevel(const std::string& severity) {
  const std::string word = LocaleLower(severity);
  if (word == "high") return Level::kHigh;
  if (word == "medium") return Level::kMedium;
  if (word == "low") return Level::kLow;
  throw std::runtime_error(fmt::format("Unknown level type {}", word));
}

// A reported number as unsigned: a fraction truncated, a negative one
// wrapped, as the tools' positions are stored unchanged.
uint64_t PyUnsigned(const json& value) {
  return static_cast<uint64_t>(JsonInteger(value));
}

// Decimal digits; a number beyond 64 bits saturates as a stream read does.
uint64_t PyDigits(std::string_view digits) {
  uint64_t number = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error == std::errc::result_out_of_range) {
    return std::numeric_limits<uint64_t>::max();
  }
  return number;
}

Diagnostic MypyDiagnostic(const ActionResult& result, std::string_view path,
                          uint64_t line, uint64_t column, std::string message,
                          std::string code, Level level) {
  Diagnostic diagnostic;
  diagnostic.line = line;
  diagnostic.column = column;
  // As printed: an absolute path is resolved against the run's roots.
  diagnostic.file_path = MakeDiagnosticPath(result, path);
  diagnostic.message = std::move(message);
  diagnostic.diagnostic_name = std::move(code);
  diagnostic.trigger_path = diagnostic.file_path;
  diagnostic.level = level;
  return diagnostic;
}

}  // namespace

Pylint::Pylint(LinterCommand command)
    : JsonLinter(std::move(command)),
      missing_module_(std::make_unique<const RE2>(
          "ModuleNotFoundError: No module named '(.+)'")) {}

Pylint::~Pylint() = default;

json Pylint::ReadJson(const ActionResult& result) const {
  try {
    const std::string_view output = result.GetOutput();
    const std::string_view first_line = output.substr(0, output.find('\n'));
    if (first_line == "Traceback (most recent call last):") {
      throw base::ExternalException(
          "Pylint crashed unexpectedly (found traceback).");
    }
    if (first_line == "[Filtered]") {
      throw base::ExternalException(fmt::format(
          "Pylint is returning '{}' instead of actually returning issues. "
          "Please let us know at {} if this happens.",
          output, kSupportAddress));
    }
    static const RE2 ast_crash("Exception on node <.*> in file '.*'");
    if (RE2::FullMatch(first_line, ast_crash)) {
      throw base::ExternalException("Pylint crashed unexpectedly (AST issue).");
    }
    return ParseToolJson(output);
  } catch (const std::exception&) {
    // A module missing from the Python environment is what the user can
    // fix, whatever the output looked like.
    std::string module;
    if (RE2::PartialMatch(result.linter.std_err, *missing_module_, &module)) {
      throw base::UserException(fmt::format(
          "Pylint execution failed due to missing module: {}. See {} for "
          "instructions on how to install additional packages to your Python "
          "environment.",
          module, kPythonPackagesDocsAddress));
    }
    throw;
  }
}

std::vector<Diagnostic> Pylint::ParseJsonResult(
    const json& document, const ActionResult& result) const {
  std::vector<Diagnostic> diagnostics;
  for (const json& message : document) {
    Diagnostic& diagnostic = diagnostics.emplace_back();
    diagnostic.level = PylintLevel(message.at("type").get<std::string>());
    // As printed: an absolute path is resolved against the run's roots.
    diagnostic.file_path =
        MakeDiagnosticPath(result, message.at("path").get<std::string>());
    diagnostic.diagnostic_name = message.at("message-id").get<std::string>();
    diagnostic.message = message.at("message").get<std::string>();
    diagnostic.line = PyUnsigned(message.at("line"));
    diagnostic.column = PyUnsigned(message.at("column"));
    diagnostic.trigger_path = diagnostic.file_path;
  }
  return diagnostics;
}

std::vector<Diagnostic> Mypy::ParseDiagnostics(
    const ActionResult& result) const {
  // Two spaces before the code: mypy's own separator, which a message
  // ending in brackets does not have. mypy leaves the column out where it
  // knows none and the code out of a few errors (an unused "type: ignore"):
  // those are findings all the same, at column 0 and under the code
  // "error". Each shape has its own pattern, so that a path is never read
  // as a line number.
  static const RE2 error_line(R"(((.+):(\d+):(\d+): error: (.+)  \[(.+)\]))");
  static const RE2 error_line_no_column(
      R"(((.+):(\d+): error: (.+)  \[(.+)\]))");
  static const RE2 error_line_no_code(R"(((.+):(\d+):(\d+): error: (.+)))");
  static const RE2 error_line_bare(R"(((.+):(\d+): error: (.+)))");
  static const RE2 note_line(R"(((.+):(\d+):(\d+): note: (.+)))");
  static const RE2 note_line_no_column(R"(((.+):(\d+): note: (.+)))");
  static const RE2 definition_note(R"re("(.*)" defined here)re");
  RefuseLineFeedNames(result, result.GetOutput());

  // Bytes that are no UTF-8 would end the patterns' "." early.
  std::string text = ReplaceInvalidUtf8(result.GetOutput());
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  std::vector<Diagnostic> diagnostics;
  using NoteKey = std::tuple<std::string, uint64_t, uint64_t>;
  absl::flat_hash_map<NoteKey, std::vector<Diagnostic>> notes;
  bool read = false;
  for (const absl::string_view piece : absl::StrSplit(text, '\n')) {
    const re2::StringPiece line(piece.data(), piece.size());
    re2::StringPiece path, row, column;
    std::string message, code;
    const bool error =
        RE2::FullMatch(line, error_line, nullptr, &path, &row, &column,
                       &message, &code) ||
        RE2::FullMatch(line, error_line_no_column, nullptr, &path, &row,
                       &message, &code) ||
        RE2::FullMatch(line, error_line_no_code, nullptr, &path, &row, &column,
                       &message) ||
        RE2::FullMatch(line, error_line_bare, nullptr, &path, &row, &message);
    if (error) {
      read = true;
      diagnostics.push_back(MypyDiagnostic(
          result, path, PyDigits(row), column.empty() ? 0 : PyDigits(column),
          std::move(message), code.empty() ? "error" : std::move(code),
          Level::kHigh));
    } else if (RE2::FullMatch(line, note_line, nullptr, &path, &row, &column,
                              &message) ||
               RE2::FullMatch(line, note_line_no_column, nullptr, &path, &row,
                              &message)) {
      read = true;
      // A note that only points at a definition says nothing of its own.
      if (RE2::PartialMatch(message, definition_note)) continue;
      Diagnostic note = MypyDiagnostic(
          result, path, PyDigits(row), column.empty() ? 0 : PyDigits(column),
          std::move(message), "note", Level::kNote);
      notes[NoteKey(std::string(std::string_view(path)), note.line,
                    note.column)]
          .push_back(std::move(note));
    }
  }
  if (!read) RefuseUnreadReport(result, GetCommand());
  for (auto& [key, group] : notes) {
    Diagnostic joined = group.front();
    joined.message = absl::StrJoin(
        group, ". ", [](std::string* out, const Diagnostic& note) {
          out->append(note.message);
        });
    diagnostics.push_back(std::move(joined));
  }
  // Stable, so that an error comes before the notes at its position.
  std::stable_sort(diagnostics.begin(), diagnostics.end(),
                   [](const Diagnostic& a, const Diagnostic& b) {
                     return std::forward_as_tuple(a.file_path.path.string(),
                                                  a.line, a.column) <
                            std::forward_as_tuple(b.file_path.path.string(),
                                                  b.line, b.column);
                   });
  return diagnostics;
}

std::vector<Diagnostic> Bandit::ParseJsonResult(
    const json& document, const ActionResult& result) const {
  std::vector<Diagnostic> diagnostics;
  for (const json& finding : document.at("results")) {
    Diagnostic& diagnostic = diagnostics.emplace_back();
    diagnostic.level =
        BanditLevel(finding.at("issue_severity").get<std::string>());
    // As printed: an absolute path is resolved against the run's roots.
    diagnostic.file_path =
        MakeDiagnosticPath(result, finding.at("filename").get<std::string>());
    diagnostic.diagnostic_name = finding.at("test_id").get<std::string>();
    diagnostic.message = finding.at("issue_text").get<std::string>();
    diagnostic.line = PyUnsigned(finding.at("line_number"));
    diagnostic.column = 0;
    diagnostic.trigger_path = diagnostic.file_path;
  }
  return diagnostics;
}

}  // namespace torvy::cli::lint
