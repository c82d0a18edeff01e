#include "torvy/cli/lint/linters/json_tool_parsers.h"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/linters/column_units.h"
#include "torvy/cli/lint/results/line_index.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {
namespace {

using nlohmann::json;

int64_t Integer(const json& value) { return JsonInteger(value); }

// A string member; empty when absent or null.
std::string OptionalString(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  return it->get<std::string>();
}

// A reported position; a negative number means none.
uint64_t PositionNumber(const json& value) {
  const int64_t number = Integer(value);
  return number < 0 ? 0 : static_cast<uint64_t>(number);
}

// The byte offset of a 1-based line and a column in shellcheck's count:
// characters, a tab to the next multiple of eight.
uint64_t OffsetOf(const LineIndex& index, const json& line,
                  const json& column) {
  // 0 or less wraps to a position beyond any file.
  return index.PositionToOffset(static_cast<uint64_t>(Integer(line)) - 1,
                                static_cast<uint64_t>(Integer(column)) - 1,
                                ParserColumnRule("shellcheck"));
}

// The length from `start` to `end`; a range that ends before it starts is
// as unusable as one off the file.
uint64_t Length(uint64_t start, uint64_t end) {
  if (end < start) throw std::out_of_range("range ends before it starts");
  return end - start;
}

Level ShellcheckLevel(const std::string& level) {
  const std::string word = LocaleLower(level);
  if (word == "error") return Level::kHigh;
  if (word == "warning") return Level::kMedium;
  if (word == "info" || word == "style") return Level::kLow;
  throw std::runtime_error(fmt::format("Unknown level type {}", word));
}

}  // namespace

std::vector<Diagnostic> Semgrep::ParseJsonResult(
    const json& document, const ActionResult& result) const {
  // Older releases list findings under "matches", current ones under
  // "results"; reading only one would pass every run of the other.
  json matches = document.value("matches", json());
  if (matches.is_null()) matches = document.value("results", json::array());
  std::vector<Diagnostic> diagnostics;
  for (const json& match : matches) {
    const json& extra = match.at("extra");
    Diagnostic& diagnostic = diagnostics.emplace_back();
    diagnostic.level = Level::kHigh;
    diagnostic.diagnostic_name = match.at("check_id").get<std::string>();
    diagnostic.file_path =
        MakeDiagnosticPath(result, match.at("path").get<std::string>());
    diagnostic.message = extra.at("message").get<std::string>();
    if (diagnostic.message.ends_with('\n')) diagnostic.message.pop_back();
    diagnostic.line = PositionNumber(match.at("start").at("line"));
    diagnostic.column = PositionNumber(match.at("start").at("col"));
  }
  return diagnostics;
}

std::vector<Diagnostic> Shellcheck::ParseJsonResult(
    const json& document, const ActionResult& result) const {
  PRECONDITION(!result.paths.empty());
  for (const base::RelativePath& path : result.paths) {
    ThrowIfDiscarded((result.run_root /
                      MakeDiagnosticPath(result, path.string()).path.string())
                         .path());
  }
  const std::string first = result.paths.front().string();
  // Each comment names its file as given on the command line, so one run
  // may cover several; each file is read once for its columns.
  struct ShellcheckFile {
    DiagnosticPath path;
    std::string content;
    std::unique_ptr<LineIndex> index;
  };
  absl::flat_hash_map<std::string, ShellcheckFile> files;
  auto file_of = [&](const json& comment) -> const ShellcheckFile& {
    const std::string name = comment.contains("file")
                                 ? comment.at("file").get<std::string>()
                                 : first;
    auto [it, added] = files.try_emplace(name);
    if (added) {
      it->second.path = MakeDiagnosticPath(result, name);
      const base::AbsolutePath full =
          result.run_root / it->second.path.path.string();
      ThrowIfDiscarded(full.path());
      it->second.content = ReadWholeFile(full);
      it->second.index =
          std::make_unique<LineIndex>(it->second.content, /*tab_width=*/1);
    }
    return it->second;
  };

  std::vector<Diagnostic> diagnostics;
  for (const json& comment : document) {
    const ShellcheckFile& file = file_of(comment);
    const DiagnosticPath& target = file.path;
    const LineIndex& index = *file.index;
    Diagnostic diagnostic;
    const json& fix = comment.at("fix");
    if (!fix.is_null()) {
      Autofix autofix;
      for (const json& r : fix.value("replacements", json::array())) {
        const uint64_t start = OffsetOf(index, r.at("line"), r.at("column"));
        const uint64_t end =
            OffsetOf(index, r.at("endLine"), r.at("endColumn"));
        autofix.replacements.push_back(
            Replacement{target, Length(start, end), start,
                        r.at("replacement").get<std::string>()});
      }
      if (!autofix.replacements.empty()) {
        diagnostic.autofix_options.push_back(std::move(autofix));
      }
    }
    const uint64_t start =
        OffsetOf(index, comment.at("line"), comment.at("column"));
    const uint64_t end =
        OffsetOf(index, comment.at("endLine"), comment.at("endColumn"));
    diagnostic.affected_ranges.push_back(
        Range{start, target, Length(start, end)});
    diagnostic.line = PositionNumber(comment.at("line"));
    // The report counts characters and expands tabs; the diagnostic counts
    // bytes.
    diagnostic.column = index.OffsetToPosition(start).column;
    diagnostic.message = comment.at("message").get<std::string>();
    diagnostic.diagnostic_name =
        fmt::format("SC{}", Integer(comment.at("code")));
    diagnostic.level = ShellcheckLevel(comment.at("level").get<std::string>());
    diagnostic.file_path = target;
    diagnostic.trigger_path = target;
    diagnostics.push_back(std::move(diagnostic));
  }
  return diagnostics;
}

std::vector<Diagnostic> Stylelint::ParseJsonResult(
    const json& document, const ActionResult& result) const {
  if (!document.is_array() || document.empty()) {
    throw base::ExternalException(
        "Stylelint is expected to return a JSON array of file results");
  }
  // The rule name that ends every text is kept apart already.
  static const RE2 with_rule(R"((.*) \(([a-z\-]+)\))");
  std::vector<Diagnostic> diagnostics;
  for (const json& file_result : document) {
    if (!file_result.is_object()) {
      throw base::ExternalException(
          "Stylelint is expected to return a JSON array of file results");
    }
    const json warnings = file_result.value("warnings", json::array());
    if (warnings.empty()) continue;
    DiagnosticPath file;
    if (const std::string source = OptionalString(file_result, "source");
        !source.empty()) {
      file = MakeDiagnosticPath(result, source);
    } else if (result.paths.size() > 1) {
      // A finding of no named file in a run of several: each alone.
      throw BatchFailureException();
    } else {
      file = MakeDiagnosticPath(result, result.paths.at(0).string());
    }
    for (const json& warning : warnings) {
      Diagnostic& diagnostic = diagnostics.emplace_back();
      diagnostic.level = Level::kHigh;
      diagnostic.file_path = file;
      diagnostic.trigger_path = file;
      diagnostic.diagnostic_name = warning.at("rule").get<std::string>();
      diagnostic.line = PositionNumber(warning.at("line"));
      diagnostic.column = PositionNumber(warning.at("column"));
      const std::string text = warning.at("text").get<std::string>();
      if (!RE2::FullMatch(text, with_rule, &diagnostic.message)) {
        diagnostic.message = text;
      }
    }
  }
  return diagnostics;
}

}  // namespace torvy::cli::lint
