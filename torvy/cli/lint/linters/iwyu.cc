/*
 * Reads the report line by line as a small state machine: a header names a file and tells whether
 * the lines after it are additions or removals, which are collected per file. The collected
 * removals and then the additions become replacements at byte offsets in the files of the run's
 * tree, gathered into one fix of one diagnostic. A report that suggests nothing still gives the
 * target a factory, with an empty list.
 */
#include "torvy/cli/lint/linters/iwyu.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"
#include "torvy/cli/lint/results/line_index.h"

namespace torvy::cli::lint {
namespace {

// Plain decimal digits only, as the tool prints line numbers.
bool IwyuLineNumber(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), *out);
  // Parsing stops at the first character that is not a digit, so without the check of `end` a text
  // such as "3x" would pass as 3. A minus sign or a number too large for 64 bits comes back as an
  // error.
  return error == std::errc() && end == text.data() + text.size();
}

// Where a file's additions go: before its first line that begins with
// "#include"; the start when it has none. A last line without a line feed
// is not looked at.
uint64_t InsertionOffset(const LineIndex& index) {
  uint64_t offset = 0;
  for (const std::string_view line : index.lines()) {
    if (!line.ends_with('\n')) break;
    if (line.starts_with("#include")) return offset;
    offset += line.size();
  }
  return 0;
}

// A file outside the repository is never read: one replacement naming it
// is enough for the results to drop the whole issue.
bool OutsideMarked(const DiagnosticPath& path,
                   std::vector<Replacement>& replacements) {
  if (!path.outside_repository) return false;
  replacements.push_back(Replacement{path, 0, 0, ""});
  return true;
}

}  // namespace

LintResultsMap Iwyu::Parse(const ActionResult& result) const {
  PRECONDITION(result.paths.size() == 1);
  const DiagnosticPath target =
      MakeDiagnosticPath(result, result.paths.front().string());
  // Lines keep their line feed, so the patterns end in one, and a last line without it matches
  // none of them. In removal_line the first number group is greedy: "-4-4" splits into "-4" and
  // "4", and the first is then refused as a number.
  static const RE2 add_header("(.+) should add these lines:\n");
  static const RE2 remove_header("(.+) should remove these lines:\n");
  static const RE2 include_line("#include (<[^>]+>|\"[^\"]+\").*\n");
  static const RE2 removal_line(".*(<[^>]+>|\"[^\"]+\").*// lines (.+)-(.+)\n");

  const LineIndex output(result.GetOutput(), 1);
  std::map<std::string, std::vector<std::string>> additions;
  std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> removals;
  // The state and `file` last until the next header. Lines that fit neither pattern of the current
  // section, such as blank ones or forward declarations, are passed over without ending it.
  enum class State { kNone, kAdding, kRemoving } state = State::kNone;
  std::string file;
  for (const std::string_view line : output.lines()) {
    std::string header, first, last;
    if (RE2::FullMatch(line, add_header, &file)) {
      state = State::kAdding;
    } else if (RE2::FullMatch(line, remove_header, &file)) {
      state = State::kRemoving;
    } else if (state == State::kAdding) {
      if (RE2::FullMatch(line, include_line, &header)) {
        additions[file].push_back(std::move(header));
      }
    } else if (state == State::kRemoving) {
      uint64_t from = 0, to = 0;
      if (RE2::FullMatch(line, removal_line, &header, &first, &last) &&
          IwyuLineNumber(first, &from) && IwyuLineNumber(last, &to)) {
        removals[file].emplace_back(from, to);
      }
    }
  }

  std::vector<Replacement> replacements;
  for (const auto& [name, ranges] : removals) {
    const DiagnosticPath path = MakeDiagnosticPath(result, name);
    if (OutsideMarked(path, replacements)) continue;
    const std::string content =
        ReadWholeFile(result.run_root / path.path.string());
    const LineIndex index(content, 1);
    const auto& lines = index.lines();
    for (const auto& [from, to] : ranges) {
      // The report may be older than the file, or wrong.
      if (from == 0 || from > to || to > lines.size()) {
        spdlog::warn(
            "include-what-you-use names lines {}-{} of {}, which has "
            "{} lines; that removal is dropped",
            from, to, path.path.string(), lines.size());
        continue;
      }
      const uint64_t start = lines[from - 1].data() - content.data();
      const uint64_t end =
          lines[to - 1].data() + lines[to - 1].size() - content.data();
      replacements.push_back(Replacement{path, end - start, start, ""});
    }
  }
  for (const auto& [name, headers] : additions) {
    const DiagnosticPath path = MakeDiagnosticPath(result, name);
    if (OutsideMarked(path, replacements)) continue;
    const std::string content =
        ReadWholeFile(result.run_root / path.path.string());
    std::string text;
    for (const std::string& header : headers) {
      text += fmt::format("#include {}\n", header);
    }
    // A file's additions form a single replacement of length 0, which keeps them in report order
    // at one offset.
    replacements.push_back(
        Replacement{path, 0, InsertionOffset(LineIndex(content, 1)), text});
  }

  std::vector<Diagnostic> diagnostics;
  if (!replacements.empty()) {
    Diagnostic& diagnostic = diagnostics.emplace_back();
    diagnostic.message = "Includes do not match use";
    diagnostic.diagnostic_name = "incorrect-headers";
    diagnostic.level = Level::kHigh;
    diagnostic.file_path = target;
    diagnostic.autofix_options.push_back(Autofix{"", std::move(replacements)});
  }
  LintResultsMap map;
  // The duration is given as 0, not taken from the run.
  map[target.path] = std::make_shared<DiagnosticsLintResults::Factory>(
      MakeResultsBase(0), FileGroupName(result), std::move(diagnostics));
  return map;
}

}  // namespace torvy::cli::lint
