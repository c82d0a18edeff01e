/*
 * Converts the JSON reports of ESLint and markdownlint into diagnostics. ESLint's report is
 * nested, file results holding messages, and its fixes need the text of the file to turn their
 * ranges into offsets; markdownlint's is a flat list that needs no file. Small helpers settle how
 * absent, null and negative values are read, so that optional fields do not end a parse while
 * missing required ones throw. A failed ESLint run is reported separately, with advice drawn from
 * its standard error and the project's lock files.
 */
#include "torvy/cli/lint/linters/node_tool_parsers.h"

#include <absl/strings/str_join.h>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/linters/column_units.h"
#include "torvy/cli/lint/results/line_index.h"

namespace torvy::cli::lint {
namespace {

using nlohmann::json;

// Looks for the phrases anywhere in the message and ignores the rule, since ESLint reports a
// skipped file as an ordinary message.
bool IsIgnoreNotice(const std::string& text) {
  return text.find("File ignored because of a matching ignore pattern") !=
             std::string::npos ||
         text.find("File ignored by default") != std::string::npos;
}

// A position number; a negative one means none.
uint64_t Unsigned(const json& value) {
  // Without the check, -1 would be cast to a huge line or column; 0 stands for no position.
  const int64_t number = JsonInteger(value);
  return number < 0 ? 0 : static_cast<uint64_t>(number);
}

// The autofix of an ESLint fix on `content`, whose range indexes the
// text's UTF-16 units; none when the range does not fit the file. Throws
// base::ExternalException for a range inside a character.
std::optional<Autofix> FixOf(const json& fix, const DiagnosticPath& path,
                             const std::string& content) {
  const json& range = fix.at("range");
  const int64_t start = JsonInteger(range.at(0));
  const int64_t end = JsonInteger(range.at(1));
  std::string text = fix.at("text").get<std::string>();
  // A range that ends before it starts or beyond the file edits nothing
  // that exists.
  if (start < 0 || end < start) return std::nullopt;
  uint64_t from = 0;
  uint64_t to = 0;
  try {
    constexpr ColumnUnit kUnit = ParserColumnRule("eslint").unit;
    // In plain ASCII units and bytes agree, so [4, 9] gives offset 4 and length 5. Other
    // characters before the range drive the two apart, which is why the content is needed.
    from = OffsetOfUnits(content, static_cast<uint64_t>(start), kUnit);
    to = OffsetOfUnits(content, static_cast<uint64_t>(end), kUnit);
  } catch (const CharacterSplitError& e) {
    // Ends the whole parse, unlike a range off the file, which costs just the fix.
    throw base::ExternalException(
        fmt::format("An ESLint fix of {} splits a character: {}",
                    path.path.string(), e.what()));
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
  Autofix autofix;
  // The length comes before the offset here. Ranges that run backwards were turned away above, so
  // the subtraction does not wrap; equal ends give length 0, a pure insertion.
  autofix.replacements.push_back(
      Replacement{path, to - from, from, std::move(text)});
  return autofix;
}

// A string member; empty when absent or null.
std::string OptionalText(const json& object, const char* key) {
  const auto it = object.find(key);
  // Null counts as absent because get() below would throw on it, as it still does for a number or
  // other type.
  if (it == object.end() || it->is_null()) return "";
  return it->get<std::string>();
}

bool Exists(const std::filesystem::path& path) {
  // symlink_status() does not follow links, so a dangling link counts as existing. The error code
  // keeps it from throwing, and any error reads as not found.
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() !=
             std::filesystem::file_type::not_found &&
         !error;
}

}  // namespace

std::vector<Diagnostic> EslintLinter::ParseJsonResult(
    const json& document, const ActionResult& result) const {
  // Lives for one call: messages on the same file can share its index, and nothing read here
  // outlasts the report.
  FileLineIndexCache cache;
  std::vector<Diagnostic> diagnostics;
  for (const json& file_result : document) {
    // A file result without "messages" has no findings. value() returns a copy, which the loop
    // keeps alive until it ends.
    for (const json& message : file_result.value("messages", json::array())) {
      std::string text = message.at("message").get<std::string>();
      // Has to come before emplace_back(), or each notice would leave a blank diagnostic behind.
      if (IsIgnoreNotice(text)) continue;
      // The reference points into the vector and holds until the next emplace_back(), so nothing
      // else may be appended to `diagnostics` in this iteration.
      Diagnostic& diagnostic = diagnostics.emplace_back();
      // ESLint uses 1 for warnings and 2 for errors; any number other than 1 is taken as high.
      diagnostic.level = JsonInteger(message.at("severity")) == 1
                             ? Level::kMedium
                             : Level::kHigh;
      const base::AbsolutePath file =
          result.run_root / result.linter.invocation.run_from /
          file_result.at("filePath").get<std::string>();
      diagnostic.file_path = MakeDiagnosticPath(result, file.string());
      diagnostic.trigger_path = diagnostic.file_path;
      diagnostic.message = std::move(text);
      // ESLint gives a null ruleId when no rule is behind the message, as for a syntax error; the
      // name then stays empty.
      if (message.contains("ruleId") && !message.at("ruleId").is_null()) {
        diagnostic.diagnostic_name = message.at("ruleId").get<std::string>();
      }
      diagnostic.line =
          message.contains("line") ? Unsigned(message.at("line")) : 0;
      diagnostic.column =
          message.contains("column") ? Unsigned(message.at("column")) : 0;
      // The file is read just for messages with a fix, so a report without fixes needs no access
      // to the sources.
      if (message.contains("fix")) {
        const FileLineIndex& index =
            GetFileLineIndex(cache, file.string(), std::nullopt);
        // A fix that does not fit the file is dropped while its diagnostic stays.
        if (std::optional<Autofix> autofix =
                FixOf(message.at("fix"), diagnostic.file_path, index.content)) {
          diagnostic.autofix_options.push_back(std::move(*autofix));
        }
      }
    }
  }
  return diagnostics;
}

void EslintLinter::ThrowExitCodeError(ActionResult& result) const {
  YAML::Node details;
  const std::string& errors = result.linter.std_err;
  // Matched as case-sensitive substrings of standard error; one hit is enough. Without a hit
  // `details` stays empty and the error carries no suggestion.
  static constexpr const char* kDependencyErrors[] = {
      "couldn't find the config", "couldn't find the plugin",
      "Failed to load parser", "Cannot find module"};
  const bool missing_dependency = std::any_of(
      std::begin(kDependencyErrors), std::end(kDependencyErrors),
      [&](const char* text) { return errors.find(text) != std::string::npos; });
  if (missing_dependency) {
    const std::filesystem::path root = result.run_root.path();
    // The npm lock file is tested first, so a project with both files is told to use npm.
    if (Exists(root / "package-lock.json")) {
      details["suggestion"] =
          "Eslint could not resolve dependencies; try running `npm install`";
    } else if (Exists(root / "yarn.lock")) {
      details["suggestion"] =
          "Eslint could not resolve dependencies; try running `yarn install`";
    } else {
      details["suggestion"] =
          "Eslint could not resolve dependencies; try running `npm install`, "
          "`yarn install`, or your equivalent thereof";
    }
  }
  // Thrown and caught at once to make it the current exception, which throw_with_nested() then
  // stores inside the TorvyException. Outside a handler there would be nothing to nest and the
  // exit code would be lost.
  try {
    throw base::ExternalException(fmt::format("eslint exited with exit_code={}",
                                              result.linter.exit_code));
  } catch (const base::ExternalException&) {
    std::throw_with_nested(base::TorvyException(details));
  }
}

json Markdownlint::ReadJson(const ActionResult& result) const {
  const std::string& errors = result.linter.std_err;
  // A run without findings may write nothing, which is not valid JSON; an empty array makes the
  // loop in ParseJsonResult() yield no diagnostics.
  if (errors.empty()) return json::array();
  return ParseToolJson(errors);
}

std::vector<Diagnostic> Markdownlint::ParseJsonResult(
    const json& document, const ActionResult& result) const {
  std::vector<Diagnostic> diagnostics;
  for (const json& finding : document) {
    Diagnostic& diagnostic = diagnostics.emplace_back();
    diagnostic.level = Level::kLow;
    // Resolved against the run's roots as given: markdownlint prints
    // absolute paths for absolute arguments.
    diagnostic.file_path =
        MakeDiagnosticPath(result, finding.at("fileName").get<std::string>());
    std::vector<std::string> codes;
    for (const std::string& name :
         finding.value("ruleNames", std::vector<std::string>())) {
      // ruleNames mixes codes with readable aliases: ["MD013", "line-length"] keeps just "MD013".
      // Several codes are joined with commas below, and none leaves the name empty.
      if (name.size() >= 2 && name.starts_with("MD")) codes.push_back(name);
    }
    diagnostic.diagnostic_name = absl::StrJoin(codes, ",");
    // The description with its detail and context, as the tool's own text
    // report prints them: two findings of one rule on one line differ there
    // and in their columns.
    diagnostic.message = finding.at("ruleDescription").get<std::string>();
    // With detail "Expected: 80; Actual: 95" the message "Line length" becomes "Line length
    // [Expected: 80; Actual: 95]". An empty detail adds no brackets.
    if (const std::string detail = OptionalText(finding, "errorDetail");
        !detail.empty()) {
      diagnostic.message += fmt::format(" [{}]", detail);
    }
    if (const std::string context = OptionalText(finding, "errorContext");
        !context.empty()) {
      diagnostic.message += fmt::format(" [Context: \"{}\"]", context);
    }
    // Required, unlike the optional fields around it: at() throws when it is missing.
    diagnostic.line = finding.at("lineNumber").get<uint64_t>();
    // errorRange is [column, length], 1-based; a finding of a whole line
    // has none.
    diagnostic.column = 0;
    if (const auto range = finding.find("errorRange");
        range != finding.end() && !range->is_null()) {
      // An errorRange of [81, 15] gives column 81; the length is not used.
      diagnostic.column = Unsigned(range->at(0));
    }
    diagnostic.trigger_path = diagnostic.file_path;
  }
  return diagnostics;
}

}  // namespace torvy::cli::lint
