#include "torvy/cli/lint/linters/sarif.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/linters/column_units.h"
#include "torvy/cli/lint/results/line_index.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {
namespace sarif {
namespace {

using nlohmann::json;

// A region's corners, 1-based as SARIF writes them.
struct Region {
  int64_t start_line = 1;
  int64_t start_column = 1;
  int64_t end_line = 1;
  int64_t end_column = 1;
};

Region ReadRegion(const json& region) {
  Region r;
  r.start_line =
      region.contains("startLine") ? JsonInteger(region.at("startLine")) : 1;
  r.start_column = region.contains("startColumn")
                       ? JsonInteger(region.at("startColumn"))
                       : 1;
  r.end_line = region.contains("endLine") ? JsonInteger(region.at("endLine"))
                                          : r.start_line;
  r.end_column = region.contains("endColumn")
                     ? JsonInteger(region.at("endColumn"))
                     : r.start_column;
  return r;
}

// The byte offset of a 1-based position whose column counts under `rule`;
// std::out_of_range off the file or inside a character (0 and negative
// numbers wrap beyond it).
uint64_t Offset(const LineIndex& index, int64_t line, int64_t column,
                ColumnRule rule) {
  return index.PositionToOffset(static_cast<uint64_t>(line) - 1,
                                static_cast<uint64_t>(column) - 1, rule);
}

// Offset and length of a region; a region ending before it starts is as
// unusable as one off the file.
std::pair<uint64_t, uint64_t> Span(const LineIndex& index, const Region& r,
                                   ColumnRule rule) {
  const uint64_t start = Offset(index, r.start_line, r.start_column, rule);
  const uint64_t end = Offset(index, r.end_line, r.end_column, rule);
  if (end < start) throw std::out_of_range("region ends before it starts");
  return {start, end - start};
}

// A run's columns count UTF-16 units unless its columnKind says otherwise.
ColumnRule RunColumnRule(const json& run) {
  const std::string kind =
      run.contains("columnKind") && run.at("columnKind").is_string()
          ? run.at("columnKind").get<std::string>()
          : "utf16CodeUnits";
  if (kind == "unicodeCodePoints") return kCharacterColumns;
  if (kind != "utf16CodeUnits") {
    spdlog::warn("Unknown SARIF columnKind '{}'; counting UTF-16 units", kind);
  }
  return ParserColumnRule("sarif");
}

bool IsEmpty(const json& value) {
  return value.is_null() ||
         ((value.is_array() || value.is_object()) && value.empty());
}

// The "text" of a message-like object, empty without one.
std::string TextOf(const json& object) {
  if (!object.is_object() || !object.contains("text")) return "";
  return object.at("text").get<std::string>();
}

Level LevelOf(const json& result) {
  const std::string word =
      LocaleLower(result.value("level", std::string("error")));
  if (word == "warning") return Level::kMedium;
  if (word == "error" || word == "none") return Level::kHigh;
  if (word == "note") return Level::kLow;
  throw std::runtime_error(
      fmt::format("Unexpected severity:'{}' reported from linter.", word));
}

// A path that resolved to "." names no file: the run root itself would
// be read.
bool NamesNoFile(const DiagnosticPath& path) {
  return path.path.string() == ".";
}

class Reader {
 public:
  Reader(const ActionResult& result, bool decode_uris)
      : result_(result), decode_uris_(decode_uris) {}

  void set_column_rule(ColumnRule rule) { rule_ = rule; }

  void ReadResult(const json& item, std::vector<Diagnostic>& out) {
    if (!item.is_object() || !item.contains("locations")) {
      spdlog::warn("No locations provided for this result {}", item.dump());
      return;
    }
    if (item.contains("suppressions") && !IsEmpty(item.at("suppressions"))) {
      spdlog::debug("Skipped suppressed result");
      return;
    }
    Diagnostic& diagnostic = out.emplace_back();
    diagnostic.level = Level::kHigh;
    diagnostic.file_path.path = base::RelativePath(".");
    bool missing = false;
    for (const json& location : item.at("locations")) {
      if (!location.is_object() || !location.contains("physicalLocation")) {
        continue;
      }
      const json& physical = location.at("physicalLocation");
      if (physical.is_object() && physical.contains("artifactLocation")) {
        missing = !ReadLocation(physical, diagnostic);
        break;
      }
    }
    diagnostic.message = TextOf(item.at("message"));
    if (!item.at("message").is_object()) {
      // A message must be an object; the library's type error says so.
      (void)item.at("message").at("text");
    }
    if (item.contains("ruleId")) {
      diagnostic.diagnostic_name = item.at("ruleId").get<std::string>();
      std::replace(diagnostic.diagnostic_name.begin(),
                   diagnostic.diagnostic_name.end(), ' ', '-');
    }
    diagnostic.level = LevelOf(item);
    diagnostic.trigger_path = diagnostic.file_path;
    if (item.contains("fixes")) {
      for (const json& fix : item.at("fixes")) ReadFix(fix, diagnostic);
    }
    if (missing) MarkFileMissing(diagnostic);
  }

 private:
  // False when the location names a file that does not exist.
  bool ReadLocation(const json& physical, Diagnostic& diagnostic) {
    diagnostic.file_path = MakeDiagnosticPath(
        result_, PathFromArtifactLocation(physical.at("artifactLocation"),
                                          decode_uris_));
    if (NamesNoFile(diagnostic.file_path) &&
        !diagnostic.file_path.outside_repository && result_.paths.size() == 1) {
      diagnostic.file_path =
          MakeDiagnosticPath(result_, result_.paths.front().string());
    }
    if (!physical.contains("region")) {
      diagnostic.line = 1;
      diagnostic.column = 1;
      return true;
    }
    const Region region = ReadRegion(physical.at("region"));
    diagnostic.line = static_cast<uint64_t>(region.start_line);
    diagnostic.column = static_cast<uint64_t>(region.start_column);
    if (NamesNoFile(diagnostic.file_path)) {
      if (region.start_line != region.end_line ||
          region.start_column != region.end_column) {
        spdlog::info("Ignoring SARIF region of a location outside the files");
      }
      return true;
    }
    bool missing = false;
    const LineIndex* found = TryIndexOf(diagnostic.file_path, &missing);
    // A file only the workspace has keeps the tool's own position.
    if (found == nullptr) return !missing;
    const LineIndex& index = *found;
    try {
      // The shown column counts bytes like every other.
      const uint64_t start =
          Offset(index, region.start_line, region.start_column, rule_);
      diagnostic.column = index.OffsetToPosition(start).column;
    } catch (const std::out_of_range&) {
      // A column past its line still shows where the tool meant.
    }
    if (region.start_line == region.end_line &&
        region.start_column == region.end_column) {
      return true;
    }
    try {
      const auto [offset, length] = Span(index, region, rule_);
      diagnostic.affected_ranges.push_back(
          Range{offset, diagnostic.file_path, length});
    } catch (const std::out_of_range&) {
      spdlog::info("Ignoring out of range SARIF region");
      diagnostic.line = 1;
      diagnostic.column = 1;
    }
    return true;
  }

  void ReadFix(const json& fix, Diagnostic& diagnostic) {
    if (!fix.is_object() || !fix.contains("artifactChanges")) return;
    Autofix autofix;
    if (fix.contains("description")) {
      autofix.message = TextOf(fix.at("description"));
    }
    try {
      for (const json& change : fix.at("artifactChanges")) {
        if (!change.is_object() || !change.contains("replacements")) continue;
        const DiagnosticPath path = MakeDiagnosticPath(
            result_, PathFromArtifactLocation(change.at("artifactLocation"),
                                              decode_uris_));
        for (const json& replacement : change.at("replacements")) {
          if (!replacement.is_object() ||
              !replacement.contains("deletedRegion")) {
            continue;
          }
          if (NamesNoFile(path)) {
            throw std::out_of_range("fix outside the files");
          }
          const LineIndex* index = TryIndexOf(path);
          if (index == nullptr) {
            throw std::out_of_range("fix of a missing file");
          }
          const auto [offset, length] =
              Span(*index, ReadRegion(replacement.at("deletedRegion")), rule_);
          std::string text;
          if (replacement.contains("insertedContent")) {
            text = TextOf(replacement.at("insertedContent"));
          }
          autofix.replacements.push_back(
              Replacement{path, length, offset, std::move(text)});
        }
      }
    } catch (const CharacterSplitError& e) {
      throw base::ExternalException(
          fmt::format("A SARIF fix splits a character: {}", e.what()));
    } catch (const std::out_of_range& e) {
      // One unusable fix must not lose the run's other findings.
      spdlog::info("Ignoring SARIF fix outside its file: {}", e.what());
      return;
    }
    if (!autofix.replacements.empty()) {
      diagnostic.autofix_options.push_back(std::move(autofix));
    }
  }

  // Null for a file the run's tree lacks; `missing` then tells whether
  // the workspace lacks it too. A target gone since the run throws.
  const LineIndex* TryIndexOf(const DiagnosticPath& path,
                              bool* missing = nullptr) {
    const base::AbsolutePath file = result_.run_root / path.path.string();
    try {
      return &GetFileLineIndex(cache_, file.string(), std::nullopt).line_index;
    } catch (const DiscardError& e) {
      if (e.reason() != DiscardReason::kNotFound ||
          NamesTarget(result_, path)) {
        throw;
      }
      if (missing != nullptr) *missing = IsMissingOtherFile(result_, path, e);
      return nullptr;
    }
  }

  const ActionResult& result_;
  const bool decode_uris_;
  ColumnRule rule_ = ParserColumnRule("sarif");
  FileLineIndexCache cache_;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    const int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      throw std::invalid_argument(
          fmt::format("invalid percent-escape in URI '{}'", text));
    }
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return decoded;
}

std::string PathFromArtifactLocation(const json& location, bool decode_uris) {
  if (!location.is_object() || !location.contains("uri")) {
    throw base::ExternalException(
        fmt::format("ArtifactLocation must include a 'uri'. Invalid JSON '{}'",
                    location.dump()));
  }
  std::string text = location.at("uri").get<std::string>();
  if (text.starts_with("file://")) text.erase(0, 7);
  if (decode_uris) text = PercentDecode(text);
  return text;
}

void Parse(std::vector<Diagnostic>& out, const json& document,
           const ActionResult& result, bool decode_uris) {
  if (!document.is_object() || !document.contains("runs")) {
    throw base::ExternalException(
        fmt::format("Invalid JSON provided by tool {}", document.dump()));
  }
  Reader reader(result, decode_uris);
  for (const json& run : document.at("runs")) {
    if (!run.is_object() || !run.contains("results")) {
      spdlog::warn("No results provided for this run");
      continue;
    }
    reader.set_column_rule(RunColumnRule(run));
    for (const json& item : run.at("results")) reader.ReadResult(item, out);
  }
}

}  // namespace sarif

namespace {

using nlohmann::json;

// Whether ansible-lint stopped the whole run after its first checks: a
// file it could not load, a playbook that failed its syntax check, or a
// syntax check that ended in a way ansible-lint does not know (its
// "internal-error") leaves every other rule unrun for every file of the run.
bool AnsibleLintStoppedEarly(const json& document) {
  for (const json& run : document.at("runs")) {
    if (!run.is_object() || !run.contains("results")) continue;
    const json* driver = nullptr;
    if (const auto tool = run.find("tool");
        tool != run.end() && tool->is_object()) {
      if (const auto it = tool->find("driver");
          it != tool->end() && it->is_object()) {
        driver = &*it;
      }
    }
    if (driver == nullptr || driver->value("name", json()) != "ansible-lint") {
      continue;
    }
    for (const json& item : run.at("results")) {
      if (!item.is_object()) continue;
      const json rule = item.value("ruleId", json());
      if (!rule.is_string()) continue;
      const std::string id = rule.get<std::string>();
      for (const std::string_view stop :
           {"syntax-check", "load-failure", "internal-error"}) {
        if (id == stop || (id.starts_with(stop) && id[stop.size()] == '[')) {
          return true;
        }
      }
    }
  }
  return false;
}

std::vector<Diagnostic> ParseOutput(const ActionResult& result,
                                    bool decode_uris) {
  const std::string_view output = result.GetOutput();
  std::vector<Diagnostic> diagnostics;
  // A SARIF log always has its runs, even a clean one: a tool that printed
  // nothing failed, whatever its exit code.
  if (output.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    throw base::ExternalException(
        "The linter printed no SARIF log (a log always has \"runs\")");
  }
  const json document = ParseToolJson(output);
  // The batch's files are linted alone then, each getting what
  // ansible-lint finds in it; the failing file's own run reports the
  // failure.
  if (result.paths.size() > 1 && document.is_object() &&
      document.contains("runs") && AnsibleLintStoppedEarly(document)) {
    throw BatchFailureException();
  }
  sarif::Parse(diagnostics, document, result, decode_uris);
  return diagnostics;
}

}  // namespace

std::vector<Diagnostic> Sarif::ParseDiagnostics(
    const ActionResult& result) const {
  return ParseOutput(result, /*decode_uris=*/false);
}

std::vector<Diagnostic> SarifURI::ParseDiagnostics(
    const ActionResult& result) const {
  return ParseOutput(result, /*decode_uris=*/true);
}

}  // namespace torvy::cli::lint
