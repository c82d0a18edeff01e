/*
 * Turns the JSON reports of six linters into Diagnostic records. A parser walks its tool's
 * document, appends an empty record per finding and fills it in place, so an exception from any
 * member discards the findings already gathered. Members read with at() must be present, while
 * those read with value() or behind contains() have a fallback. File names are resolved by
 * MakeDiagnosticPath against the run's result, and the level helpers map a tool's severity word to
 * a Level.
 */
#include "torvy/cli/lint/linters/config_tool_parsers.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "torvy/base/exceptions.h"

namespace torvy::cli::lint {
namespace {

using nlohmann::json;

// The run's single target as the tool was given it.
DiagnosticPath SingleTarget(const ActionResult& result) {
  // Both callers take this path before they look at the output, so a run with no target or with
  // two fails even when the report is empty. front() needs the check, because it is undefined on
  // an empty list.
  PRECONDITION(result.paths.size() == 1);
  return MakeDiagnosticPath(result, result.paths.front().string());
}

// Case is ignored, so "Error" is high and "STYLE" is low. An unlisted word such as "ignore"
// throws, quoted in its lowered form, and ends the whole parse.
Level HadolintLevel(const std::string& reported) {
  const std::string word = LocaleLower(reported);
  if (word == "error") return Level::kHigh;
  if (word == "warning") return Level::kMedium;
  if (word == "info" || word == "style") return Level::kLow;
  throw std::runtime_error(
      fmt::format("Unexpected level:'{}' reported from linter.", word));
}

// This mapping cannot fail: "error", "fatal" and words it does not know all fall through to high.
Level HamlLintLevel(const std::string& reported) {
  const std::string word = LocaleLower(reported);
  if (word == "warning") return Level::kMedium;
  if (word == "info" || word == "refactor" || word == "convention") {
    return Level::kLow;
  }
  return Level::kHigh;
}

// "style" is not accepted here, unlike in HadolintLevel. "Informational" throws with the text
// "Unknown level type informational".
Level CfnlintLevel(const std::string& reported) {
  const std::string word = LocaleLower(reported);
  if (word == "error") return Level::kHigh;
  if (word == "warning") return Level::kMedium;
  if (word == "info") return Level::kLow;
  throw std::runtime_error(fmt::format("Unknown level type {}", word));
}

}  // namespace

std::vector<Diagnostic> Actionlint::ParseJsonLines(
    const std::vector<json>& lines, const ActionResult& result) const {
  const DiagnosticPath file = SingleTarget(result);
  std::vector<Diagnostic> diagnostics;
  for (const json& line : lines) {
    // Iterating a JSON object visits its member values, so {"a": {...}} gives one finding just as
    // [{...}] does. A null or empty line gives none.
    for (const json& error : line) {
      Diagnostic& diagnostic = diagnostics.emplace_back();
      diagnostic.level = Level::kHigh;
      diagnostic.file_path = file;
      // The default applies when the key is absent. A value of the wrong type, or an element that
      // is no object, throws a type error instead.
      diagnostic.diagnostic_name = error.value("kind", "na");
      diagnostic.message = error.value("message", "EMPTY-MESSAGE");
      if (error.contains("line"))
        diagnostic.line = JsonUnsigned(error.at("line"));
      if (error.contains("column")) {
        diagnostic.column = JsonUnsigned(error.at("column"));
      }
    }
  }
  return diagnostics;
}

std::vector<Diagnostic> Buf::ParseJsonLines(const std::vector<json>& lines,
                                            const ActionResult& result) const {
  // Checked although findings may name their own path, because the fallback for a missing "path"
  // is the first target.
  PRECONDITION(result.paths.size() == 1);
  // Resolved like a reported path: buf names files relative to where it
  // ran, which is where the target's path is relative to as well.
  const std::string target = result.paths.front().string();
  std::vector<Diagnostic> diagnostics;
  for (const json& finding : lines) {
    Diagnostic& diagnostic = diagnostics.emplace_back();
    diagnostic.level = Level::kHigh;
    diagnostic.file_path =
        MakeDiagnosticPath(result, finding.value("path", target));
    diagnostic.diagnostic_name = finding.value("type", "code-missing");
    diagnostic.message = finding.value("message", "message-missing");
    if (finding.contains("start_line")) {
      diagnostic.line = JsonUnsigned(finding.at("start_line"));
    }
    if (finding.contains("start_column")) {
      diagnostic.column = JsonUnsigned(finding.at("start_column"));
    }
    // A deleted file has no place left to point at.
    if (diagnostic.diagnostic_name == "FILE_NO_DELETE") {
      // Overrides the values set above, so it has to come after the position is read: a finding at
      // 12:2 ends as low at 0:0. The name is compared exactly, and "file_no_delete" stays high
      // with its position.
      diagnostic.level = Level::kLow;
      diagnostic.line = 0;
      diagnostic.column = 0;
    }
  }
  return diagnostics;
}

std::string Buf::FormatIssueUrl(std::string_view code) const {
  PRECONDITION(GetCommand().linter != nullptr);
  // Shifts ASCII capitals only, independent of the locale: 'P' is 80 - 65 + 97 = 112, which is
  // 'p'. Digits and underscores pass unchanged.
  std::string lowered(code);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The pattern is known only at run time, so it is checked here and not by the compiler. One
  // without {} comes back as it is, since the formatter ignores the unused argument.
  return fmt::format(fmt::runtime(GetCommand().linter->issue_url_format),
                     lowered);
}

std::vector<Diagnostic> Hadolint::ParseJsonResult(
    const json& document, const ActionResult& result) const {
  const DiagnosticPath file = SingleTarget(result);
  std::vector<Diagnostic> diagnostics;
  // A null document iterates as empty and gives no findings.
  for (const json& finding : document) {
    Diagnostic& diagnostic = diagnostics.emplace_back();
    diagnostic.level = HadolintLevel(finding.at("level").get<std::string>());
    diagnostic.file_path = file;
    diagnostic.diagnostic_name = finding.at("code").get<std::string>();
    diagnostic.message = finding.at("message").get<std::string>();
    diagnostic.line = JsonUnsigned(finding.at("line"));
    diagnostic.column = JsonUnsigned(finding.at("column"));
  }
  return diagnostics;
}

std::vector<Diagnostic> HamlLint::ParseJsonResult(
    const json& document, const ActionResult& result) const {
  std::vector<Diagnostic> diagnostics;
  if (!document.is_object() || !document.contains("files")) return diagnostics;
  for (const json& entry : document.value("files", json::array())) {
    // A broken entry is logged and skipped so that the other files keep their findings. A "path"
    // that is present but no string still fails the parse.
    if (!entry.is_object() || !entry.contains("path")) {
      spdlog::warn(
          "Skipping entry in json results which does not contain file "
          "path:\n{}",
          entry.dump());
      continue;
    }
    const DiagnosticPath file =
        MakeDiagnosticPath(result, entry.at("path").get<std::string>());
    for (const json& offense : entry.value("offenses", json::array())) {
      Diagnostic& diagnostic = diagnostics.emplace_back();
      diagnostic.level = HamlLintLevel(offense.value("severity", "error"));
      diagnostic.diagnostic_name =
          offense.contains("linter_name")
              ? offense.at("linter_name").get<std::string>()
              : "n/a";
      diagnostic.file_path = file;
      std::string message = offense.value("message", "");
      const std::string prefix = diagnostic.diagnostic_name + ": ";
      // For "LineLength" the text "LineLength: Line is too long." becomes "Line is too long.". The
      // blank belongs to the prefix, so "Y:no blank" from linter "Y" is kept whole.
      if (message.starts_with(prefix)) message.erase(0, prefix.size());
      diagnostic.message = std::move(message);
      if (offense.contains("location")) {
        const json& location = offense.at("location");
        // A location that is no object fails like a member of the wrong
        // type.
        if (!location.is_object()) (void)location.value("line", 0);
        diagnostic.line =
            location.contains("line") ? JsonUnsigned(location.at("line")) : 0;
        diagnostic.column = 0;
      }
      diagnostic.trigger_path = file;
    }
  }
  return diagnostics;
}

std::vector<Diagnostic> Buildifier::ParseJsonResult(
    const json& document, const ActionResult& result) const {
  std::vector<Diagnostic> diagnostics;
  // A constant document: looking a missing key up must not create it.
  if (document.is_null()) return diagnostics;
  // contains() is false both for an object without "files" and for a value that is no object. The
  // first means no findings; for the second, such as [1], at() throws.
  if (!document.contains("files")) {
    if (!document.is_object()) (void)document.at("files");  // type error
    return diagnostics;
  }
  for (const json& entry : document.at("files")) {
    const DiagnosticPath file =
        MakeDiagnosticPath(result, entry.value("filename", "."));
    for (const json& warning : entry.at("warnings")) {
      // The level is not assigned, so these findings depend on a new Diagnostic starting out as
      // high.
      Diagnostic& diagnostic = diagnostics.emplace_back();
      diagnostic.diagnostic_name = warning.at("category").get<std::string>();
      diagnostic.issue_url = warning.at("url").get<std::string>();
      diagnostic.message = warning.at("message").get<std::string>();
      diagnostic.file_path = file;
      const json& start = warning.at("start");
      diagnostic.line = JsonUnsigned(start.at("line"));
      diagnostic.column = JsonUnsigned(start.at("column"));
      diagnostic.trigger_path = file;
    }
  }
  return diagnostics;
}

std::vector<Diagnostic> Cfnlint::ParseJsonResult(
    const json& document, const ActionResult& result) const {
  std::vector<Diagnostic> diagnostics;
  for (const json& match : document) {
    Diagnostic& diagnostic = diagnostics.emplace_back();
    // Read first, so an unknown level is reported ahead of a missing member.
    diagnostic.level = CfnlintLevel(match.at("Level").get<std::string>());
    diagnostic.file_path =
        MakeDiagnosticPath(result, match.at("Filename").get<std::string>());
    diagnostic.diagnostic_name = match.at("Rule").at("Id").get<std::string>();
    diagnostic.message = match.at("Message").get<std::string>();
    const json& start = match.at("Location").at("Start");
    diagnostic.line = JsonUnsigned(start.at("LineNumber"));
    diagnostic.column = JsonUnsigned(start.at("ColumnNumber"));
    diagnostic.trigger_path = diagnostic.file_path;
  }
  return diagnostics;
}

}  // namespace torvy::cli::lint
