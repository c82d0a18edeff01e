// The Language Server Protocol records of the proxy, held in memory in this
// form and converted to JSON only at the connection to the editor. The
// conversions are the JSON library's hooks (to_json, from_json), so
// `nlohmann::json(diagnostics)` and `value.get<Range>()` work; reading goes
// through the field access of json_access.h and fails with its texts.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace torvy::cli::lsp {

// A place in a document, zero-based. From the editor `character` counts
// UTF-16 code units; computed from lint results it counts bytes.
struct Position {
  uint64_t line = 0;
  uint64_t character = 0;

  friend auto operator<=>(const Position&, const Position&) = default;
};

struct Range {
  Position start;
  Position end;

  friend bool operator==(const Range&, const Range&) = default;
};

struct TextEdit {
  Range range;
  std::string newText;

  friend bool operator==(const TextEdit&, const TextEdit&) = default;
};

// Edits by document URI; within a URI the edits keep their order.
using EditsByUri = std::map<std::string, std::vector<TextEdit>>;

struct WorkspaceEdit {
  EditsByUri changes;

  friend bool operator==(const WorkspaceEdit&, const WorkspaceEdit&) = default;
};

struct CodeDescription {
  std::string href;

  friend bool operator==(const CodeDescription&,
                         const CodeDescription&) = default;
};

// One autofix of an issue; in JSON {"message", "edit": {"changes"}}.
struct Autofix {
  std::string message;
  EditsByUri changes;

  friend bool operator==(const Autofix&, const Autofix&) = default;
};

// The proxy's own payload of a diagnostic.
struct DiagnosticData {
  // Set only on the diagnostic reporting a whole file as not formatted.
  bool provideAutoformatFix = false;
  // Inserts an ignore directive above the diagnostic.
  std::optional<TextEdit> ignoreIssueAutofix;
  std::vector<Autofix> allAutofixes;
  // 0 unspecified, 1 new, 2 existing, 3 fixed, 4 unformatted file, 5 failure.
  int32_t issueClass = 0;
  bool belowThreshold = false;
  // The diagnostic concerns the file rather than a place in it. Held in
  // memory only: never written, and false on every diagnostic read.
  bool wholeFile = false;
  std::string xSource = "torvy";

  friend bool operator==(const DiagnosticData&,
                         const DiagnosticData&) = default;
};

struct Diagnostic {
  Range range;
  // 1 error, 2 warning, 3 information, 4 hint.
  uint32_t severity = 4;
  std::string code;
  // The linter's name; "torvy" marks the program's own findings.
  std::string source;
  std::string message;
  std::optional<CodeDescription> codeDescription;
  DiagnosticData data;

  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// The params of "textDocument/publishDiagnostics"; no "version" is sent.
struct PublishDiagnosticsParams {
  std::string uri;
  std::vector<Diagnostic> diagnostics;
};

// One daemon job of a linter. `jobStatus` and `jobType` carry the numbers
// of the daemon's ExecutionStatus enumerations.
struct LinterJobStatus {
  std::string name;
  std::string path;
  int32_t jobStatus = 0;
  int32_t jobType = 0;
};

struct LinterStatus {
  std::string linterName;
  std::vector<LinterJobStatus> linterJobStatuses;
  uint64_t totalLinterJobs = 0;
  uint64_t finishedLinterJobs = 0;
};

// The progress of the running lint; written with "status": "linting".
struct LintStatus {
  std::vector<LinterStatus> linterStatuses;
  uint64_t totalLintJobs = 0;
  uint64_t finishedLintJobs = 0;
};

struct RepoScanProgress {
  int32_t totalJobs = 0;
  int32_t finishedJobs = 0;
  int32_t unformattedFiles = 0;
  int32_t securityIssues = 0;
  int32_t securityIssuesWithPatchAvailable = 0;
  int32_t codeQualityIssues = 0;
};

// IdleStatusJson()
//
// The progress params when nothing is linting: {"status": "idle"}.
nlohmann::json IdleStatusJson();

void to_json(nlohmann::json& j, const Position& value);
void to_json(nlohmann::json& j, const Range& value);
void to_json(nlohmann::json& j, const TextEdit& value);
void to_json(nlohmann::json& j, const WorkspaceEdit& value);
void to_json(nlohmann::json& j, const Autofix& value);
void to_json(nlohmann::json& j, const DiagnosticData& value);
void to_json(nlohmann::json& j, const Diagnostic& value);
void to_json(nlohmann::json& j, const PublishDiagnosticsParams& value);
void to_json(nlohmann::json& j, const LinterJobStatus& value);
void to_json(nlohmann::json& j, const LinterStatus& value);
void to_json(nlohmann::json& j, const LintStatus& value);
void to_json(nlohmann::json& j, const RepoScanProgress& value);

// "line" and "character" are required; a fractional number is truncated.
void from_json(const nlohmann::json& j, Position& value);
void from_json(const nlohmann::json& j, Range& value);
void from_json(const nlohmann::json& j, TextEdit& value);
// Fills the given diagnostic, so members the editor leaves out keep their
// value (start from a default one). "code" may also be an integer; a bad
// optional member fails with "failed to get optional field [{}] from
// argument - {}: {}", wrapped once per level of nesting.
void from_json(const nlohmann::json& j, Diagnostic& value);

}  // namespace torvy::cli::lsp
