/*
 * Turns the JSON reports of rubocop and brakeman into diagnostics. Rubocop starts from the raw
 * output, because a crash may leave no JSON there: a valid report goes through RubocopJson to
 * RubocopOffense, which reads the source files to compute byte ranges, and standard error is then
 * put in front. Brakeman receives a parsed document and only copies fields, without opening any
 * source file. Absent optional fields take defaults, while a field of the wrong JSON type throws
 * and ends the parse.
 */
#include "torvy/cli/lint/linters/ruby_tool_parsers.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/linters/column_units.h"
#include "torvy/cli/lint/results/line_index.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {
namespace {

using nlohmann::json;

// Warnings without a "link" point here.
constexpr char kBrakemanHome[] = "https://brakemanscanner.org";

// Case does not matter: "Warning" is lowered to "warning" and gives medium.
Level RubocopLevel(const std::string& severity) {
  const std::string word = LocaleLower(severity);
  if (word == "info" || word == "refactor" || word == "convention") {
    return Level::kLow;
  }
  if (word == "warning") return Level::kMedium;
  // "error", "fatal" and words of later releases.
  return Level::kHigh;
}

// A negative number wraps: -1 becomes 2^64 - 1. RubocopOffense therefore leaves the check of
// positions to the line index and stops its length loop at the end of the content.
uint64_t RbUnsigned(const json& value) {
  return static_cast<uint64_t>(JsonInteger(value));
}

// One offense of `file`; `cache` reads each file once per report.
Diagnostic RubocopOffense(const json& offense, const DiagnosticPath& file,
                          const ActionResult& result,
                          FileLineIndexCache& cache) {
  Diagnostic diagnostic;
  diagnostic.trigger_path = file;
  diagnostic.file_path = file;
  diagnostic.level =
      RubocopLevel(offense.value("severity", std::string("error")));
  diagnostic.diagnostic_name = offense.value("cop_name", std::string("n/a"));
  std::string message = offense.value("message", std::string());
  // The name is cut only when a colon and a space follow it: "X/Y: text" with cop X/Y becomes
  // "text", but "X/Y:text" stays whole.
  const std::string prefix = diagnostic.diagnostic_name + ": ";
  if (message.starts_with(prefix)) message.erase(0, prefix.size());
  diagnostic.message = std::move(message);
  if (!offense.contains("location")) return diagnostic;

  const json& location = offense.at("location");
  const uint64_t line = RbUnsigned(location.value("start_line", json(0)));
  const uint64_t column = RbUnsigned(location.value("start_column", json(0)));
  const uint64_t length = RbUnsigned(location.value("length", json(0)));
  // The tool's own position is stored first, so it remains when the file is not read or the
  // position lies outside it.
  diagnostic.line = line;
  diagnostic.column = column;
  // A file outside the repository is not read: its issue is dropped with
  // the results anyway.
  if (file.outside_repository) return diagnostic;
  const FileLineIndex* index = nullptr;
  try {
    index = &GetFileLineIndex(
        cache, (result.run_root / file.path.string()).string(), std::nullopt);
  } catch (const DiscardError& e) {
    // Only a file that IsMissingOtherFile accepts is turned into a note; any other discard goes on
    // to the caller.
    if (!IsMissingOtherFile(result, file, e)) throw;
    MarkFileMissing(diagnostic);
    return diagnostic;
  }
  try {
    // Columns and the length count characters. Line or column 0 wraps to a
    // position past any file.
    const uint64_t offset = index->line_index.PositionToOffset(
        line - 1, column - 1, ParserColumnRule("rubocop"));
    uint64_t end = offset;
    // Walks `length` characters and adds up their bytes. A quote, a two-byte letter, a four-byte
    // emoji and a quote are 4 characters, so `end` moves by 1 + 2 + 4 + 1 = 8. A length running
    // past the file is cut at its end.
    for (uint64_t i = 0; i < length && end < index->content.size(); ++i) {
      end += Utf8CharLength(index->content, end);
    }
    // Replaces the character column with a byte column that already counts from 1: offset 12 on
    // the first line gives 13.
    diagnostic.column = index->line_index.OffsetToPosition(offset).column;
    diagnostic.affected_ranges.push_back(Range{offset, file, end - offset});
  } catch (const std::out_of_range& e) {
    // Only the range is lost; the diagnostic keeps the line and column the tool gave.
    spdlog::warn("Calculating affected_range failed: {}JSON:\n{}", e.what(),
                 offense.dump());
  }
  return diagnostic;
}

std::vector<Diagnostic> RubocopJson(const json& document,
                                    const ActionResult& result) {
  std::vector<Diagnostic> diagnostics;
  if (!document.is_object() || !document.contains("files")) return diagnostics;
  FileLineIndexCache cache;
  for (const json& entry : document.at("files")) {
    if (!entry.is_object() || !entry.contains("path")) {
      spdlog::warn(
          "Skipping entry in json results which does not contain file "
          "path:\n{}",
          entry.dump());
      continue;
    }
    // As printed: an absolute path is resolved against the run's roots.
    const DiagnosticPath file =
        MakeDiagnosticPath(result, entry.at("path").get<std::string>());
    // An entry without "offenses" counts as a file with none.
    for (const json& offense : entry.value("offenses", json::array())) {
      diagnostics.push_back(RubocopOffense(offense, file, result, cache));
    }
  }
  return diagnostics;
}

}  // namespace

std::vector<Diagnostic> Rubocop::ParseDiagnostics(
    const ActionResult& result) const {
  const std::string_view output = result.GetOutput();
  const std::string& std_err = result.linter.std_err;
  std::vector<Diagnostic> diagnostics;
  // Comes before the check on targets below, so a silent run needs no target.
  if (output.empty() && std_err.empty()) return diagnostics;
  // A crash prints a stack trace instead of the report; what it says on
  // standard error is the issue then.
  if (json::accept(output, /*ignore_comments=*/false)) {
    diagnostics = RubocopJson(ParseToolJson(output), result);
  }
  if (!std_err.empty()) {
    // Standard error names no file, so its text is pinned to the first target, which must exist
    // for front() to be valid.
    PRECONDITION(!result.paths.empty());
    Diagnostic internal;
    internal.file_path =
        MakeDiagnosticPath(result, result.paths.front().string());
    internal.trigger_path = internal.file_path;
    internal.message = std_err;
    internal.diagnostic_name = "internal";
    internal.level = Level::kHigh;
    diagnostics.insert(diagnostics.begin(), std::move(internal));
  }
  return diagnostics;
}

std::vector<Diagnostic> Brakeman::ParseJsonResult(
    const json& document, const ActionResult& result) const {
  // The single target stands in for the file of warnings that name none. Even an empty report is
  // refused with two targets.
  PRECONDITION(result.paths.size() == 1);
  std::vector<Diagnostic> diagnostics;
  if (!document.is_object() || !document.contains("warnings")) {
    return diagnostics;
  }
  // Stays null when the report gives no path. That matters only once a warning names a file:
  // converting null to a string then throws a type error.
  json app_path;
  if (const auto scan = document.find("scan_info");
      scan != document.end() && !scan->is_null()) {
    app_path = scan->value("app_path", json());
  }
  for (const json& warning : document.at("warnings")) {
    // The reference is good only until the next emplace_back, so each warning is filled in
    // completely within its own turn.
    Diagnostic& diagnostic = diagnostics.emplace_back();
    diagnostic.level = Level::kMedium;
    const std::string file = warning.value("file", std::string());
    if (!file.empty()) {
      // An absolute "file" replaces the application's directory.
      diagnostic.file_path = MakeDiagnosticPath(
          result,
          (std::filesystem::path(app_path.get<std::string>()) / file).string());
    } else {
      diagnostic.file_path =
          MakeDiagnosticPath(result, result.paths.front().string());
    }
    diagnostic.diagnostic_name =
        warning.value("check_name", std::string("unspecified"));
    diagnostic.message = warning.value(
        "message", std::string("'message' not provided by brakeman"));
    diagnostic.issue_url = warning.value("link", std::string(kBrakemanHome));
    // Warnings about the application as a whole carry a null line.
    const json line = warning.value("line", json(1));
    // The default above covers an absent key only; a key holding null comes back as null and is
    // turned into 1 here.
    diagnostic.line = line.is_null() ? 1 : RbUnsigned(line);
    diagnostic.column = 1;
  }
  return diagnostics;
}

}  // namespace torvy::cli::lint
