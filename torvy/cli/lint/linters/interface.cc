/*
 * Turns the raw output of a tool into one result for each target file. DiagnosticsLinter::Parse
 * drives the work: it asks ParseDiagnostics for the findings, fills in the fields they share and
 * hands them out by target. The JSON variants of ParseDiagnostics read one document or one
 * document per line, and check the nesting depth before building a tree. Output that cannot be
 * read ends in an exception; the two Refuse functions throw BatchFailureException when there are
 * several targets and an error with a message for a single one.
 */
#include "torvy/cli/lint/linters/interface.h"

#include <absl/container/flat_hash_map.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <locale>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"
#include "torvy/cli/lint/results/file_overwrite_lint_results.h"
#include "torvy/cli/lint/results/line_index.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {

namespace {

// Deeper documents than any report nests are refused before parsing: the
// document tree of a long run of "[" would take gigabytes.
constexpr size_t kMaxJsonDepth = 1000;

}  // namespace

// Counts open brackets outside strings without validating anything: the two kinds are not matched
// against each other, and malformed text is left to the parser. 1000 levels pass and the 1001st
// opening bracket throws, while the text ["[["] reaches only depth 1.
void CheckJsonDepth(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that an escaped quote does not end the string and expose
        // its brackets to the count.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        throw base::ExternalException(fmt::format(
            "Output nests JSON deeper than {} levels", kMaxJsonDepth));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth is unsigned, so a stray closing bracket at zero must not lower it: it would wrap
      // to a huge value.
      --depth;
    }
  }
}

nlohmann::json ParseToolJson(std::string_view text) {
  CheckJsonDepth(text);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/true,
                               /*ignore_comments=*/false);
}

// Accepts whole numbers that a tool writes as floats and cuts any fraction toward zero: 3.0 gives
// 3 and -2.9 gives -2. The range test is negated because NaN fails both comparisons; its limits
// lie just inside those of int64_t, about 9.22e18.
int64_t JsonInteger(const nlohmann::json& value) {
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Converting a value out of range (or NaN) would be undefined.
    if (!(number > -9.2e18 && number < 9.2e18)) {
      throw std::out_of_range(fmt::format("number out of range: {}", number));
    }
    return static_cast<int64_t>(number);
  }
  return value.get<int64_t>();
}

// Floats share the range check of JsonInteger, so one above 9.2e18 is refused, while an integer of
// that size is read directly.
uint64_t JsonUnsigned(const nlohmann::json& value) {
  if (value.is_number_float()) return static_cast<uint64_t>(JsonInteger(value));
  return value.get<uint64_t>();
}

LinterInterface::~LinterInterface() = default;

void LinterInterface::ThrowExitCodeError(ActionResult& result) const {
  PRECONDITION(verb_.linter != nullptr);
  throw base::ExternalException(fmt::format("{} exited with exit_code={}",
                                            verb_.linter->name,
                                            result.linter.exit_code));
}

std::string LinterInterface::FormatIssueUrl(std::string_view code) const {
  PRECONDITION(verb_.linter != nullptr);
  const std::string& pattern = verb_.linter->issue_url_format;
  // A pattern without a placeholder is one fixed page for every code. Returning it here also keeps
  // fmt from parsing it, so a lone brace cannot raise a format error.
  if (pattern.find("{}") == std::string::npos) return pattern;
  return fmt::format(fmt::runtime(pattern), code);
}

void LinterInterface::AdjustCommand(std::vector<std::string>&,
                                    const base::AbsolutePath&,
                                    ActionContext&) const {}

ResultsBase LinterInterface::MakeResultsBase(int64_t duration) const {
  PRECONDITION(verb_.linter != nullptr);
  ResultsBase base;
  base.linter_name = verb_.linter->name;
  base.is_formatter = verb_.kind == CommandKind::kFormat;
  base.duration = duration;
  return base;
}

// A blank report has no findings to misread, so it passes whatever the names are. The line feed is
// spelled out in the message to keep the name on one line.
void RefuseLineFeedNames(const ActionResult& result, std::string_view report) {
  if (report.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
  for (const base::RelativePath& path : result.paths) {
    const std::string& name = path.string();
    if (name.find('\n') == std::string::npos) continue;
    if (result.paths.size() > 1) throw BatchFailureException();
    std::string shown;
    for (const char c : name) {
      if (c == '\n') {
        shown += "\\n";
      } else {
        shown.push_back(c);
      }
    }
    throw base::ExternalException(fmt::format(
        "Could not read the findings of '{}': its name holds a line feed, "
        "and the tool reports one finding per line of text",
        shown));
  }
}

// Meant for callers that found nothing in the output. With success codes 0 and 1, exit code 1
// throws, while 0 returns, and so does 2, which is not a code for findings.
void RefuseUnreadReport(const ActionResult& result,
                        const LinterCommand& command) {
  const int32_t code = result.linter.exit_code;
  // An in-place formatter's findings are the files it rewrote.
  const bool rewrites =
      command.kind == CommandKind::kFormat && command.in_place;
  if (rewrites || code == 0 ||
      std::find(command.success_codes.begin(), command.success_codes.end(),
                code) == command.success_codes.end()) {
    return;
  }
  if (result.paths.size() > 1) throw BatchFailureException();
  // A parser program that drops what the tool found passes the file as
  // surely as a tool that prints it in another format.
  throw base::ExternalException(fmt::format(
      "{} exited with exit_code={}, its code for findings, but {}printed "
      "none that could be read",
      command.linter != nullptr ? command.linter->name : command.name, code,
      result.parser ? "its parser " : ""));
}

base::RelativePath ActionDirectory(const ActionResult& result) {
  if (result.action_context == nullptr ||
      result.action_context->action == nullptr) {
    return base::RelativePath();
  }
  return result.action_context->action->directory;
}

std::string FileGroupName(const ActionResult& result) {
  if (result.action_context == nullptr ||
      result.action_context->action == nullptr) {
    return "N/A";
  }
  return result.action_context->action->file_group_name;
}

// Works byte by byte with the global locale, so a letter of several UTF-8 bytes is not lowered as
// one character.
std::string LocaleLower(std::string word) {
  const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
  ctype.tolower(word.data(), word.data() + word.size());
  return word;
}

std::string ReadWholeFile(const base::AbsolutePath& path) {
  return base::File::Open(path.path(), O_RDONLY, "rb").ReadAll();
}

// Targets go through MakeDiagnosticPath first, because paths compare equal only in the same form.
bool NamesTarget(const ActionResult& result, const DiagnosticPath& path) {
  for (const base::RelativePath& target : result.paths) {
    if (MakeDiagnosticPath(result, target.string()) == path) return true;
  }
  return false;
}

bool IsMissingOtherFile(const ActionResult& result, const DiagnosticPath& path,
                        const DiscardError& error) {
  if (error.reason() != DiscardReason::kNotFound) return false;
  if (NamesTarget(result, path)) return false;
  // A sandbox holds only some of the workspace's files.
  return GetDiscardReason((result.workspace_root / path.path).path()) ==
         DiscardReason::kNotFound;
}

// The message takes the old path before the path is reset. Position, ranges and fixes go, as they
// refer to a file that is not there; trigger_path stays, so Parse can still assign the finding to
// its target.
void MarkFileMissing(Diagnostic& diagnostic) {
  diagnostic.message =
      fmt::format("{} (reported for {}, which does not exist)",
                  diagnostic.message, diagnostic.file_path.path.string());
  diagnostic.file_path = DiagnosticPath{};
  diagnostic.file_path.path = base::RelativePath(".");
  diagnostic.line = 0;
  diagnostic.column = 0;
  diagnostic.level = Level::kNote;
  diagnostic.affected_ranges.clear();
  diagnostic.autofix_options.clear();
}

LintResultsMap DiagnosticsLinter::Parse(const ActionResult& result) const {
  std::vector<Diagnostic> diagnostics = ParseDiagnostics(result);
  const LinterCommand& command = GetCommand();
  for (Diagnostic& diagnostic : diagnostics) {
    if (diagnostic.issue_url.empty()) {
      diagnostic.issue_url = FormatIssueUrl(diagnostic.diagnostic_name);
    }
    diagnostic.is_security = command.is_security;
  }
  const base::RelativePath directory = ActionDirectory(result);
  const ResultsBase base = MakeResultsBase(result.duration);
  LintResultsMap map;

  // An in-place formatter that reports nothing is judged by its effect: the file in run_root is
  // the text after the run, the one in workspace_root the text before.
  if (diagnostics.empty() && command.kind == CommandKind::kFormat &&
      command.in_place) {
    for (const base::RelativePath& p : result.paths) {
      const base::RelativePath key = directory / p;
      std::string formatted = ReadWholeFile(result.run_root / key);
      std::string unformatted;
      try {
        unformatted = ReadWholeFile(result.workspace_root / key);
      } catch (const base::ErrnoException&) {
        // A file the formatter created is compared against nothing.
      }
      ResultsBase with_prompt = base;
      with_prompt.fix_prompt = command.fix_prompt;
      with_prompt.fix_verb = command.fix_verb;
      map[key] = std::make_shared<FileOverwriteLintResults::Factory>(
          std::move(with_prompt), std::move(unformatted), std::move(formatted),
          key);
    }
    return map;
  }

  const std::string group_name = FileGroupName(result);
  // A single target takes all findings, so they need no trigger_path here.
  if (result.paths.size() == 1) {
    const base::RelativePath key = directory / result.paths.front();
    map[key] = std::make_shared<DiagnosticsLintResults::Factory>(
        base, group_name, std::move(diagnostics));
    return map;
  }

  absl::flat_hash_map<DiagnosticPath, std::vector<Diagnostic>> groups;
  // All findings are checked before the first one is moved into a group.
  for (Diagnostic& diagnostic : diagnostics) {
    if (!diagnostic.trigger_path.has_value()) {
      throw std::runtime_error(
          fmt::format("{} can not be split, trigger_path not set on diagnostic",
                      diagnostic.diagnostic_name));
    }
  }
  for (Diagnostic& diagnostic : diagnostics) {
    DiagnosticPath trigger = *diagnostic.trigger_path;
    groups[trigger].push_back(std::move(diagnostic));
  }
  // Going through the targets, not the groups, gives a target without findings an empty result.
  for (const base::RelativePath& p : result.paths) {
    const DiagnosticPath target = MakeDiagnosticPath(result, p.string());
    std::vector<Diagnostic> group;
    // The group is copied: if a target is listed twice, a moved-out group would replace its
    // findings with none.
    if (auto it = groups.find(target); it != groups.end()) group = it->second;
    map[directory / p] = std::make_shared<DiagnosticsLintResults::Factory>(
        base, group_name, std::move(group));
  }
  return map;
}

std::vector<Diagnostic> JsonLinter::ParseDiagnostics(
    const ActionResult& result) const {
  return ParseJsonResult(ReadJson(result), result);
}

nlohmann::json JsonLinter::ReadJson(const ActionResult& result) const {
  return ParseToolJson(result.GetOutput());
}

std::vector<Diagnostic> JsonLinesLinter::ParseDiagnostics(
    const ActionResult& result) const {
  const std::vector<nlohmann::json> lines = ReadJsonLines(result.GetOutput());
  if (lines.empty()) RefuseUnreadReport(result, GetCommand());
  return ParseJsonLines(lines, result);
}

// Other lines, blank ones included, are skipped, and a last line needs no line feed: {"a":1}, then
// plain text, then [2] gives two documents.
std::vector<nlohmann::json> ReadJsonLines(std::string_view output) {
  std::vector<nlohmann::json> lines;
  size_t start = 0;
  while (true) {
    const size_t end = output.find('\n', start);
    const std::string_view line = output.substr(
        start,
        end == std::string_view::npos ? std::string_view::npos : end - start);
    // accept builds no tree, so it can run before the depth check; only a line that is valid JSON
    // can be refused as too deep.
    if (nlohmann::json::accept(line, /*ignore_comments=*/false)) {
      CheckJsonDepth(line);
      lines.push_back(nlohmann::json::parse(line));
    } else if (const std::string cleaned = ReplaceInvalidUtf8(line);
               cleaned != line &&
               nlohmann::json::accept(cleaned, /*ignore_comments=*/false)) {
      // A message with bytes that are no UTF-8 is no reason to lose it.
      CheckJsonDepth(cleaned);
      lines.push_back(nlohmann::json::parse(cleaned));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace torvy::cli::lint
