#include "torvy/cli/lint/linters/regex_parser.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/strings/ascii.h>
#include <absl/strings/numbers.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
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

// A byte a pattern's path group may take for the end of a path (flake8's
// "[^:\n]+" stops at a colon, others at a space or a comma).
bool MayEndPath(unsigned char c) {
  return c < 0x80 && !absl::ascii_isalnum(c) && c != '/' && c != '.' &&
         c != '_' && c != '-';
}

// A target's name where a line of the output begins with it, by the
// line's offset: its printed size and its name.
using TargetsAt =
    absl::flat_hash_map<size_t, std::pair<size_t, const std::string*>>;

// Where a tool prints paths, a line that begins with a target's name names
// that target, the longest one when several fit: a pattern's path group
// would cut "g:c.py" at its colon and give the finding to "c.py", which is
// no file of the run. Such names are matched with those bytes masked, so
// the pattern reads each whole; the length stays, so a match's offsets
// hold in the output as printed, from which every capture is taken. A name
// with bytes that are no UTF-8 is found as the output reads after their
// replacement and told by its own bytes. Empty when no name needs it.
std::string MaskTargets(std::string_view output, const ActionResult& result,
                        TargetsAt& found) {
  struct Name {
    std::string printed;
    const std::string* name;
  };
  std::vector<Name> names;
  for (const base::RelativePath& path : result.paths) {
    const std::string& name = path.string();
    std::string printed = ReplaceInvalidUtf8(name);
    if (printed != name || std::any_of(name.begin(), name.end(), [](char c) {
          return c != '\n' && MayEndPath(static_cast<unsigned char>(c));
        })) {
      names.push_back(Name{std::move(printed), &name});
    }
  }
  if (names.empty()) return {};
  std::string masked(output);
  for (size_t start = 0; start < output.size();) {
    const std::string_view line = output.substr(start);
    const Name* longest = nullptr;
    for (const Name& name : names) {
      if (line.starts_with(name.printed) &&
          (longest == nullptr ||
           name.printed.size() > longest->printed.size())) {
        longest = &name;
      }
    }
    if (longest != nullptr) {
      found[start] = {longest->printed.size(), longest->name};
      for (size_t i = start; i < start + longest->printed.size(); ++i) {
        if (MayEndPath(static_cast<unsigned char>(masked[i]))) masked[i] = '_';
      }
    }
    const size_t end = output.find('\n', start);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return masked;
}

// Whether `path` names an entry of the run's tree or of the workspace.
bool Exists(const ActionResult& result, const DiagnosticPath& path) {
  for (const base::AbsolutePath* root :
       {&result.run_root, &result.workspace_root}) {
    if (!GetDiscardReason((*root / path.path).path()).has_value()) return true;
  }
  return false;
}

// A finding for a path that is no target of the run cannot be told as
// any target's, and dropping it could pass a file whose findings the
// pattern misread. A batch is run again file by file; a run of one target
// keeps a finding for another file that exists (a header it includes) and
// fails on one for a file there is not.
void RefuseOtherPaths(const ActionResult& result, const LinterCommand& command,
                      const std::vector<Diagnostic>& diagnostics) {
  if (result.paths.empty()) return;
  absl::flat_hash_set<DiagnosticPath> targets;
  for (const base::RelativePath& target : result.paths) {
    targets.insert(MakeDiagnosticPath(result, target.string()));
  }
  for (const Diagnostic& diagnostic : diagnostics) {
    const DiagnosticPath& path = diagnostic.file_path;
    if (targets.contains(path)) continue;
    if (result.paths.size() > 1) throw BatchFailureException();
    if (path.outside_repository || Exists(result, path)) continue;
    throw base::ExternalException(fmt::format(
        "{} reported a finding for '{}', which is no target of its run and "
        "does not exist",
        command.linter != nullptr ? command.linter->name : command.name,
        path.path.string()));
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
  TargetsAt targets;
  const std::string masking = MaskTargets(output, result, targets);
  const std::string_view masked = masking.empty() ? output : masking;
  std::vector<Diagnostic> diagnostics;
  FileLineIndexCache files;
  std::vector<re2::StringPiece> captures(last_named + 1);
  std::string_view remaining = masked;
  // Each match ends the loop's progress or the parse: a match that consumes
  // nothing cannot capture a path, and a match without one throws.
  while (re.ok() && re.Match(remaining, 0, remaining.size(), RE2::UNANCHORED,
                             captures.data(), last_named + 1)) {
    const re2::StringPiece whole = captures[0];
    remaining.remove_prefix(
        static_cast<size_t>(whole.data() - remaining.data()) + whole.size());
    for (re2::StringPiece& capture : captures) {
      if (capture.data() == nullptr) continue;
      const size_t offset = static_cast<size_t>(capture.data() - masked.data());
      capture = re2::StringPiece(output.data() + offset, capture.size());
    }
    const Groups groups(names, captures);
    Diagnostic& diagnostic = diagnostics.emplace_back();
    if (auto severity = groups.Get("severity")) {
      diagnostic.level = LevelOf(*severity);
    }
    diagnostic.diagnostic_name =
        std::string(groups.Get("code").value_or("error"));
    diagnostic.message =
        std::string(groups.Get("message").value_or("EMPTY-MESSAGE"));

    std::optional<std::string_view> path = groups.Get("path");
    if (path) {
      const size_t offset = static_cast<size_t>(path->data() - output.data());
      if (auto it = targets.find(offset);
          it != targets.end() && it->second.first == path->size()) {
        path = *it->second.second;
      }
    }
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
  }
  if (diagnostics.empty()) RefuseUnreadReport(result, command);
  RefuseOtherPaths(result, command, diagnostics);
  return diagnostics;
}

}  // namespace torvy::cli::lint
