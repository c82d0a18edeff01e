// The in-memory diagnostic that every parser fills: a tool's finding with
// its file, position, level, affected ranges and alternative autofixes, and
// MakeDiagnosticPath, through which every reported path is resolved.
// Units: byte offsets and lengths, 1-based line and column, 0:0 for none;
// a path of "." means no file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/definition/level.h"

namespace torvy::cli::lint {

namespace proto::v1 {
class Diagnostic;
}  // namespace proto::v1

struct ActionResult;

// A reported path after resolution.
struct DiagnosticPath {
  // Outside every base directory of the run; `path` is then ".".
  bool outside_repository = false;
  base::RelativePath path;

  friend bool operator==(const DiagnosticPath&,
                         const DiagnosticPath&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const DiagnosticPath& p) {
    return H::combine(std::move(h), p.path.string());
  }
};

struct Range {
  uint64_t offset = 0;
  DiagnosticPath file_path;
  uint64_t length = 0;
};

// One edit of one file, in the file's coordinates when the linter ran.
struct Replacement {
  DiagnosticPath file_path;
  uint64_t length = 0;
  uint64_t offset = 0;
  std::string replacement_text;
};

// One alternative fix; its replacements may touch several files.
struct Autofix {
  std::string message;
  std::vector<Replacement> replacements;
};

struct Diagnostic {
  std::vector<Range> affected_ranges;
  std::vector<Autofix> autofix_options;  // in the tool's order
  uint64_t line = 0;
  uint64_t column = 0;
  DiagnosticPath file_path;
  std::string message;
  std::string diagnostic_name;
  std::string issue_url;
  // The target whose run produced it; splits results of multi-file runs.
  std::optional<DiagnosticPath> trigger_path;
  Level level = Level::kHigh;
  bool is_security = false;
};

// LevelName()
//
// "kNote" ... "kNone"; empty for any other value.
std::string_view LevelName(Level level);

// LevelWord()
//
// The word the issue line prints: "note", "low", "medium", "high", "none".
std::string_view LevelWord(Level level);

// LevelToProto()
//
// The message enumeration's number: note 5, low 1, medium 2, high 3,
// none 4.
int32_t LevelToProto(Level level);

// MakeDiagnosticPath()
//
// Resolves a path as the tool printed it. A relative path is joined to the
// run-from directory; if the result is still relative it is the path (and
// a ".." step throws, ending the parse). An absolute one is made relative
// to the run root, the workspace root, then the fallback root, and the
// first that stays inside wins; none marks the path outside the repository.
DiagnosticPath MakeDiagnosticPath(const ActionResult& result,
                                  std::string_view reported);

// DiagnosticToProto()
//
// Writes every field but the outside-repository marks; the position is
// always present and the trigger path only when set.
void DiagnosticToProto(const Diagnostic& diagnostic,
                       proto::v1::Diagnostic& out);

// DiagnosticFromProto()
//
// The way back for stored results: paths are inside the repository, a
// missing position is 0:0. Throws std::runtime_error "Fail!" for an
// unknown level and what RelativePath throws for invalid paths.
Diagnostic DiagnosticFromProto(const proto::v1::Diagnostic& message);

}  // namespace torvy::cli::lint
