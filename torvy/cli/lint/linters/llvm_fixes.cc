#include "torvy/cli/lint/linters/llvm_fixes.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"
#include "torvy/cli/lint/results/line_index.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {
namespace {

// Far deeper than a fixes document (five levels), far below what the
// recursive reader survives.
constexpr size_t kMaxYamlDepth = 200;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Whether `c` at `i` is an indicator of block structure: "-", "?" or ":"
// followed by a blank or the end of the line.
bool IsBlockIndicator(std::string_view text, size_t i) {
  // "- a" and "key: v" have an indicator, while "-5" and "a:b" are plain text.
  const char c = text[i];
  if (c != '-' && c != '?' && c != ':') return false;
  return i + 1 == text.size() || IsBlank(text[i + 1]) || text[i + 1] == '\n';
}

// Sequences of the document, a missing or null one giving nothing.
std::vector<YAML::Node> Elements(const YAML::Node& node) {
  std::vector<YAML::Node> elements;
  // The test for a missing node has to come first, as yaml-cpp throws when an absent node is asked
  // for its type.
  if (!node || node.IsNull()) return elements;
  for (const YAML::Node& element : node) elements.push_back(element);
  return elements;
}

// Compares the exact spelling, so "error" in lowercase throws as well.
Level LlvmLevel(const std::string& word) {
  if (word == "Error") return Level::kHigh;
  if (word == "Warning") return Level::kMedium;
  throw std::runtime_error(fmt::format("Unknown level type {}", word));
}

// A reported path. clang-tidy names files as the compile command does,
// relative to the entry's build directory when that command's are.
DiagnosticPath ResolveLlvmPath(const ActionResult& result,
                               const std::string& path,
                               const std::string& build_directory) {
  // With a build directory of "/r/build", "../src/a.cc" becomes "/r/src/a.cc"; the ".." is folded
  // by text alone, without touching the disk. An empty path is left out of this, or it would turn
  // into the build directory itself.
  if (!build_directory.empty() && !path.empty() &&
      std::filesystem::path(path).is_relative()) {
    return MakeDiagnosticPath(result,
                              (std::filesystem::path(build_directory) / path)
                                  .lexically_normal()
                                  .string());
  }
  return MakeDiagnosticPath(result, path);
}

std::vector<Replacement> ReadReplacements(const ActionResult& result,
                                          const YAML::Node& node,
                                          const std::string& build_directory) {
  std::vector<Replacement> replacements;
  for (const YAML::Node& element : Elements(node)) {
    const std::string path = element["FilePath"].as<std::string>();
    if (path.empty()) continue;
    Replacement replacement;
    replacement.file_path = ResolveLlvmPath(result, path, build_directory);
    replacement.length = element["Length"].as<uint64_t>();
    replacement.offset = element["Offset"].as<uint64_t>();
    replacement.replacement_text = element["ReplacementText"].as<std::string>();
    replacements.push_back(std::move(replacement));
  }
  return replacements;
}

std::vector<Diagnostic> ReadDiagnostics(const ActionResult& result,
                                        const YAML::Node& node,
                                        FileLineIndexCache& cache) {
  std::vector<Diagnostic> diagnostics;
  for (const YAML::Node& entry : Elements(node)) {
    const YAML::Node main = entry["DiagnosticMessage"];
    const YAML::Node build = entry["BuildDirectory"];
    // An absent, null or non-scalar build directory gives "", and paths are then used as reported.
    const std::string build_directory =
        build && build.IsScalar() ? build.as<std::string>() : "";
    Diagnostic diagnostic;
    diagnostic.file_path = ResolveLlvmPath(
        result, main["FilePath"].as<std::string>(), build_directory);
    // "." is no file: a diagnostic of the whole run, or one outside the
    // repository; neither has a place to show.
    const bool kept = diagnostic.file_path.path.string() != ".";
    bool missing = false;
    if (kept) {
      std::vector<Replacement> fixes =
          ReadReplacements(result, main["Replacements"], build_directory);
      if (!fixes.empty()) {
        // The main fix has an empty title and comes before those of the notes, so it is option 0
        // whenever it exists.
        diagnostic.autofix_options.push_back(Autofix{"", std::move(fixes)});
      }
      // Stays null when the file is missing, which leaves line and column at their defaults.
      const FileLineIndex* index = nullptr;
      try {
        index = &GetFileLineIndex(
            cache,
            (result.run_root / diagnostic.file_path.path.string()).string(),
            std::nullopt);
      } catch (const DiscardError& e) {
        // Only a missing file that `IsMissingOtherFile` accepts is tolerated, and the diagnostic
        // is marked further down; any other discard is passed on and the entries read so far are
        // lost.
        if (!IsMissingOtherFile(result, diagnostic.file_path, e)) throw;
        missing = true;
      }
      const uint64_t offset = main["FileOffset"].as<uint64_t>();
      if (index != nullptr) {
        try {
          const Position position = index->line_index.OffsetToPosition(offset);
          diagnostic.line = position.line;
          diagnostic.column = position.column;
        } catch (const std::out_of_range&) {
          // The file changed under the tool, or the report is wrong; the
          // issue stays, without a place in the file.
          spdlog::warn(
              "FileOffset {} lies past the end of {}; dropping its "
              "position",
              offset, diagnostic.file_path.path.string());
        }
      }
      diagnostic.message = main["Message"].as<std::string>();
    }
    // Each note with replacements becomes an option of its own, titled with the note's message; a
    // note without any is dropped, text included.
    for (const YAML::Node& note : Elements(entry["Notes"])) {
      std::vector<Replacement> fixes =
          ReadReplacements(result, note["Replacements"], build_directory);
      if (fixes.empty()) continue;
      diagnostic.autofix_options.push_back(
          Autofix{note["Message"].as<std::string>(), std::move(fixes)});
    }
    if (!kept) continue;
    for (const YAML::Node& range : Elements(entry["Ranges"])) {
      Range affected;
      affected.file_path = ResolveLlvmPath(
          result, range["FilePath"].as<std::string>(), build_directory);
      affected.offset = range["FileOffset"].as<uint64_t>();
      affected.length = range["Length"].as<uint64_t>();
      diagnostic.affected_ranges.push_back(std::move(affected));
    }
    diagnostic.diagnostic_name = entry["DiagnosticName"].as<std::string>();
    diagnostic.level = LlvmLevel(entry["Level"].as<std::string>());
    if (missing) MarkFileMissing(diagnostic);
    diagnostics.push_back(std::move(diagnostic));
  }
  return diagnostics;
}

// The document alone, without what a tool or wrapper printed around it.
std::string_view CutToDocument(std::string_view text) {
  // "warn\n---\nA: 1\n...\nbye" becomes "\n---\nA: 1": the first marker line found on each side
  // decides. Output without markers is kept whole.
  if (!text.starts_with("---\n")) {
    if (const size_t start = text.find("\n---\n");
        start != std::string_view::npos) {
      text.remove_prefix(start);
    }
  }
  if (!text.starts_with("...\n")) {
    if (const size_t end = text.find("\n...\n");
        end != std::string_view::npos) {
      text = text.substr(0, end);
    }
  }
  return text;
}

}  // namespace

// One pass without recursion, so the check itself cannot run out of stack. It bounds `column +
// flow`, which may exceed the real depth: in "  - - a" the count reaches 6.
void CheckYamlDepth(std::string_view text) {
  const auto fail = [] {
    throw base::ExternalException(
        fmt::format("Output nests YAML deeper than {} levels", kMaxYamlDepth));
  };
  size_t flow = 0;
  char quote = 0;
  // Where a node may begin: the start of a line's content, or after a
  // flow bracket, a comma or a block indicator.
  bool node_start = true;
  bool line_start = true;
  size_t column = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      // A backslash escapes only in double quotes; in single quotes a quote is written twice, as
      // in 'it''s'. Brackets inside quotes are not counted.
      if (quote == '"' && c == '\\') {
        ++i;
      } else if (c == quote) {
        if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
          ++i;
        } else {
          quote = 0;
          node_start = false;
        }
      }
      continue;
    }
    if (c == '\n') {
      line_start = node_start = true;
      column = 0;
      continue;
    }
    if (line_start) {
      // Block nesting takes a column of indentation or an indicator a level.
      if (IsBlank(c)) {
        ++column;
        continue;
      }
      if (IsBlockIndicator(text, i)) {
        // `line_start` stays set after an indicator, so those of "- - - x" add up on one line. The
        // sum may reach 200, and 201 fails.
        if (++column + flow > kMaxYamlDepth) fail();
        continue;
      }
      line_start = false;
      if (column + flow > kMaxYamlDepth) fail();
    }
    // A "#" inside a word, as in "a#b", is text. The skip stops before the newline, so that the
    // loop still resets its line state there.
    if (c == '#' && (i == 0 || IsBlank(text[i - 1]) || text[i - 1] == '\n')) {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    if (IsBlank(c)) continue;
    // The apostrophe of "don't" must not open a quote, or the brackets after it would go
    // uncounted.
    if (node_start && (c == '\'' || c == '"')) {
      quote = c;
      continue;
    }
    if (c == '[' || c == '{') {
      // Outside a flow collection, a bracket within plain text, as in "a[0]", opens nothing.
      if (node_start || flow > 0) {
        if (++flow + column > kMaxYamlDepth) fail();
        node_start = true;
        continue;
      }
    } else if ((c == ']' || c == '}') && flow > 0) {
      --flow;
      node_start = false;
      continue;
    } else if (c == ',' && flow > 0) {
      node_start = true;
      continue;
    } else if (IsBlockIndicator(text, i) || (c == ':' && flow > 0)) {
      // Inside a flow collection a colon needs no blank after it, so the bracket in {"a":[1]}
      // still counts as a new level.
      node_start = true;
      continue;
    }
    node_start = false;
  }
}

std::vector<Diagnostic> ReadLlvmFixes(const ActionResult& result) {
  const std::string_view document = CutToDocument(result.GetOutput());
  CheckYamlDepth(document);
  const YAML::Node root = YAML::Load(std::string(document));
  // Empty output loads as a null node and means no findings.
  if (root.IsNull()) return {};
  FileLineIndexCache cache;
  return ReadDiagnostics(result, root["Diagnostics"], cache);
}

}  // namespace torvy::cli::lint
