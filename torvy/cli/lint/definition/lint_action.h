// One lint action (one run of one linter command on a group of files) and
// the record of a finished run, ActionResult, through which parsers and
// result factories read what the tool printed. Also the action's label, its
// message form and its YAML report.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/base/process/execution_result.h"

namespace YAML {
class Emitter;
}  // namespace YAML

namespace torvy::base {
class AutoDeleteDir;
class TemplateResolver;
}  // namespace torvy::base

namespace torvy::cli::lint {

namespace proto::v1 {
class LintAction;
}  // namespace proto::v1

enum class ReadOutputFrom : int32_t;

// The numbers of the message enumeration TorvyVerb.
enum class TorvyVerb : int32_t {
  kUnspecified = 0,
  kCheck = 1,
  kFmt = 2,
};

// The numbers of the message enumeration CacheHit.
enum class CacheHit : int32_t {
  kUnspecified = 0,
  kNone = 1,         // the linter ran
  kLocal = 2,        // the local result cache answered
  kHtlUpstream = 3,  // the stored upstream results answered
};

// What started an action.
enum class ActionOrigin : int32_t {
  kOnDemand = 0,
  kMonitor = 1,
};

using MicrosecondTime = std::chrono::time_point<std::chrono::system_clock,
                                                std::chrono::microseconds>;

// One run of one linter command on a group of files.
struct LintAction {
  std::vector<base::RelativePath> paths;  // relative to `directory`
  bool batch = false;                     // one run covers several targets
  base::RelativePath directory;
  std::string linter;
  std::string command;
  TorvyVerb verb = TorvyVerb::kUnspecified;
  std::string file_group_name;
  std::optional<base::AbsolutePath> report;
  CacheHit cache_hit = CacheHit::kUnspecified;
  int64_t action_duration = 0;  // microseconds
  MicrosecondTime cache_expiration{};
  ActionOrigin origin = ActionOrigin::kOnDemand;
  bool upstream = false;      // lints the upstream side of the change
  int64_t time_limit_ms = 0;  // 0 or less: none

  // TempDir()
  //
  // The action's private scratch directory, made below the temporary root
  // on the first call and removed when the last copy of the action goes.
  const std::filesystem::path& TempDir();

 private:
  std::shared_ptr<base::AutoDeleteDir> temp_dir_;
};

// The state one run shares with its template replacers and argument builder.
struct ActionContext {
  LintAction* action = nullptr;
  const base::ProcessEnvironment* environment = nullptr;
  base::TemplateResolver* resolver = nullptr;
  // Values the replacers handed out, such as "tmpfile".
  std::map<std::string, std::string> recorded_values;
};

// ActionResult
//
// Everything about one finished run, built by the linter on its stack and
// read by its parser. The references point at the caller's roots and paths.
struct ActionResult {
  ActionResult(const base::AbsolutePath& workspace_root,
               const base::AbsolutePath& run_root,
               const base::AbsolutePath& fallback_root,
               const std::vector<base::RelativePath>& paths);

  // GetOutput()
  //
  // The text the parser reads: the parser program's standard output when it
  // ran, otherwise the output `read_output_from` names, untrimmed. Throws
  // ExternalException "read_output_from is not specified" for 0.
  std::string_view GetOutput() const;

  // The unformatted workspace files.
  const base::AbsolutePath& workspace_root;
  // The tree the tool ran on.
  const base::AbsolutePath& run_root;
  const base::AbsolutePath& fallback_root;
  // The targets, relative to the action's directory.
  const std::vector<base::RelativePath>& paths;
  ReadOutputFrom read_output_from;
  base::ExecutionResult linter;
  std::optional<base::ExecutionResult> parser;
  int64_t duration = 0;  // microseconds, tool and parser together
  absl::flat_hash_set<base::AbsolutePath> additional_files;
  std::string tmpfile;
  std::shared_ptr<ActionContext> action_context;
  // The tool ran to its end and gave an exit code its command counts as an
  // error, with no sign of a broken runtime: a verdict on its input alone.
  bool failed_by_exit_code = false;
};

// FormatLintActionPaths()
//
// "(empty action)", the one joined path, or "{first}... ({n} files)".
std::string FormatLintActionPaths(const LintAction& action);

// FormatLintActionLabel()
//
// "[on-demand] [shellcheck:lint:a.sh... (2 files):HEAD]": origin, linter,
// command, paths and "upstream" or "HEAD".
std::string FormatLintActionLabel(const LintAction& action);

// LintActionToProto()
//
// Appends the paths and overwrites the other fields of `out`; the directory,
// the origin and the message's `parser` are not transferred.
void LintActionToProto(const LintAction& action, proto::v1::LintAction& out);

// LintActionFromProto()
//
// Appends the paths and overwrites the other members of `out`. An empty
// report keeps `out`'s; an unknown verb keeps it too, and a sentinel verb
// throws UserException "'{}' is not a valid linter command value". Invalid
// paths throw what the path types throw, leaving `out` partly filled.
void LintActionFromProto(const proto::v1::LintAction& message, LintAction& out);

// FormatLintAction()
//
// Writes the run as one YAML map: "linter" (the tool run, then "tmpfile" and
// "additional_files" with their contents when present) and "parser" (its
// run, or "(none)"). Environment variables appear by name only. Throws the
// file error when an additional file cannot be read.
YAML::Emitter& FormatLintAction(YAML::Emitter& out, const ActionResult& result);

}  // namespace torvy::cli::lint
