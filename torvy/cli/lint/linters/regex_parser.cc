#include "torvy/cli/lint/linters/regex_parser.h"

#include <absl/strings/numbers.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/linters/column_units.h"
#include "torvy/cli/lint/results/line_index.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {
namespace {

// Signed decimal, white space around it allowed.
bool ParseInteger(std::string_view text, int64_t* out) {
  return absl::SimpleAtoi(absl::string_view(text.data(), text.size()), out);
}

Level LevelOf(std::string_view severity) {
  const std::string word = LocaleLower(std::string(severity));
  if (word == "note" || word == "notice") return Level::kNote;
  if (word == "info" || word == "allow" || word == "disabled") {
    return Level::kLow;
  }
  if (word == "warning") return Level::kMedium;
  return Level::kHigh;
}

// The named groups in ascending number and the captures of one match.
class Groups {
 public:
  Groups(const std::map<int, std::string>& names,
         const std::vector<re2::StringPiece>& captures)
      : names_(names), captures_(captures) {}

  // The non-empty text of the group called `name`; two such groups throw.
  std::optional<std::string_view> Get(std::string_view name) const {
    std::optional<std::string_view> found;
    for (const auto& [number, group_name] : names_) {
      if (group_name != name) continue;
      const re2::StringPiece text = captures_[number];
      if (text.empty()) continue;  // did not take part, or captured nothing
      if (found) {
        base::ThrowUserException("Two regex matches found for {}: {} and {}",
                                 name, *found,
                                 std::string_view(text.data(), text.size()));
      }
      found = std::string_view(text.data(), text.size());
    }
    return found;
  }

 private:
  const std::map<int, std::string>& names_;
  const std::vector<re2::StringPiece>& captures_;
};

bool CountsCharacters(const LinterCommand& command, std::string_view code) {
  for (const std::string& prefix : command.character_column_codes) {
    if (code.starts_with(prefix)) return true;
  }
  return false;
}

// Turns the character column of `diagnostic` into the byte column of that
// character, reading its file once per parse. A file gone since the run
// that is none of its targets, or a column off its line, keeps the column
// as given.
void ToByteColumn(const ActionResult& result, FileLineIndexCache& cache,
                  Diagnostic& diagnostic) {
  if (diagnostic.line == 0 || diagnostic.column == 0 ||
      diagnostic.file_path.outside_repository) {
    return;
  }
  const FileLineIndex* index = nullptr;
  try {
    index = &GetFileLineIndex(
        cache, (result.run_root / diagnostic.file_path.path.string()).string(),
        std::nullopt);
  } catch (const DiscardError& e) {
    if (!IsMissingOtherFile(result, diagnostic.file_path, e)) throw;
    return;
  }
  try {
    const uint64_t offset = index->line_index.PositionToOffset(
        diagnostic.line - 1, diagnostic.column - 1, kCharacterColumns);
    diagnostic.column = index->line_index.OffsetToPosition(offset).column;
  } catch (const std::out_of_range& e) {
    spdlog::debug("Column {} of line {} of {} kept: {}", diagnostic.column,
                  diagnostic.line, diagnostic.file_path.path.string(),
                  e.what());
  }
}

}  // namespace

std::vector<Diagnostic> RegexLinter::ParseDiagnostics(
    const ActionResult& result) const {
  const LinterCommand& command = GetCommand();
  RE2::Options options;
  options.set_log_errors(false);  // an invalid pattern just finds nothing
  const RE2 re(command.parse_regex, options);
  const std::map<int, std::string>& names = re.CapturingGroupNames();
  const int last_named = names.empty() ? 0 : names.rbegin()->first;
  PRECONDITION(!GetCommand().parse_regex.empty());
  RefuseLineFeedNames(result, result.GetOutput());

  // The pattern's "." stops at a byte that is no UTF-8; such bytes become
  // U+FFFD so that a message keeps the rest of its line.
  const std::string output = ReplaceInvalidUtf8(result.GetOutput());
  std::vector<Diagnostic> diagnostics;
  FileLineIndexCache files;
  std::vector<re2::StringPiece> captures(last_named + 1);
  std::string_view remaining = output;
  // Each match ends the loop's progress or the parse: a match that consumes
  // nothing cannot capture a path, and a match without one throws.
  while (re.ok() && re.Match(remaining, 0, remaining.size(), RE2::UNANCHORED,
                             captures.data(), last_named + 1)) {
    const Groups groups(names, captures);
    Diagnostic& diagnostic = diagnostics.emplace_back();
    if (auto severity = groups.Get("severity")) {
      diagnostic.level = LevelOf(*severity);
    }
    diagnostic.diagnostic_name =
        std::string(groups.Get("code").value_or("error"));
    diagnostic.message =
        std::string(groups.Get("message").value_or("EMPTY-MESSAGE"));

    const std::optional<std::string_view> path = groups.Get("path");
    if (!path) {
      base::ThrowUserException(
          "No matching capture group for 'path' for '{}' command '{}'",
          command.linter != nullptr ? command.linter->name : "", command.name);
    }
    try {
      diagnostic.file_path = MakeDiagnosticPath(result, *path);
    } catch (const std::exception& e) {
      base::ThrowUserException(
          "Invalid value captured for 'path'. Got '{}', error: {}", *path,
          e.what());
    }

    const std::optional<std::string_view> line = groups.Get("line");
    if (!line) {
      diagnostic.line = 1;
      diagnostic.column = 1;
    } else {
      int64_t line_number = 0;
      if (!ParseInteger(*line, &line_number)) {
        throw base::ExternalException(fmt::format(
            "Diagnostic provided '{}' where a line number was expected",
            *line));
      }
      if (line_number < 0) {
        diagnostic.line = 0;
        diagnostic.column = 0;
      } else {
        diagnostic.line = static_cast<uint64_t>(line_number);
        diagnostic.column = 1;
        if (const auto col = groups.Get("col")) {
          int64_t column = 0;
          if (!ParseInteger(*col, &column)) {
            throw base::ExternalException(fmt::format(
                "Diagnostic provided '{}' where a col number was expected",
                *col));
          }
          diagnostic.column = column <= 0 ? 0 : static_cast<uint64_t>(column);
        }
      }
    }
    diagnostic.trigger_path = diagnostic.file_path;
    if (CountsCharacters(command, diagnostic.diagnostic_name)) {
      ToByteColumn(result, files, diagnostic);
    }

    const re2::StringPiece whole = captures[0];
    remaining.remove_prefix(
        static_cast<size_t>(whole.data() - remaining.data()) + whole.size());
  }
  if (diagnostics.empty()) RefuseUnreadReport(result, command);
  return diagnostics;
}

}  // namespace torvy::cli::lint
