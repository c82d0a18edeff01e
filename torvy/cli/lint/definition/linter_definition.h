// Linter definitions in memory: one LinterDefinition per configured linter,
// one LinterCommand per command of it, and the step that applies the lint
// section's `enabled` list to them. The lint engine reads these records,
// never the configuration messages; ConvertFromProto (linter_config.h)
// fills them.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/base/hardware/environment.h"
#include "torvy/cli/lint/definition/session_type.h"

namespace torvy::base {
enum class OperatingSystem : int32_t;
}  // namespace torvy::base

namespace torvy::cli::runtimes {
enum class RuntimeType : int32_t;
}  // namespace torvy::cli::runtimes

namespace torvy::cli::lint {

struct LinterDefinition;

// The output format of a command; it selects the parser. The configuration's
// OutputType numbers with their gaps closed, SARIF_URI moved after SARIF.
enum class OutputType : uint32_t {
  kRewrite = 0,
  kEslint = 1,
  kLlvm = 2,
  kHadolint = 3,
  kShellcheck = 4,
  kCfnlint = 5,
  kBuf = 6,
  kSemgrep = 7,
  kPylint = 8,
  kBandit = 9,
  kGolangciLint = 10,
  kMarkdownlint = 11,
  kMypy = 12,
  kLspJson = 13,
  kBuildifier = 14,
  kArcanist = 15,
  kClippy = 16,
  kAnsibleLint = 17,
  kPassFail = 18,
  kActionlint = 19,
  kShfmt = 20,
  kRubocop = 21,
  kBrakeman = 22,
  kDiff = 23,
  kSarif = 24,
  kSarifUri = 25,
  kTerraformValidate = 26,
  kTaplo = 27,
  kHamlLint = 28,
  kDetektGradle = 29,
  kStylelint = 30,
  kRegex = 31,
  kIwyu = 32,
};

enum class CommandKind : int32_t {
  kLint = 1,
  kFormat = 2,
};

// How the sandbox of a run is built.
enum class SandboxType : int32_t {
  kNormal = 0,
  kExpanded = 1,
  kCopyTargets = 2,
};

enum class IncludeScannerType : int32_t {
  kNone = 0,
  kCompileCommand = 1,
  kPreprocessor = 2,
};

enum class ReadOutputFrom : int32_t {
  kStdout = 1,
  kStderr = 2,
  kTmpFile = 3,
};

enum class SuggestIf : int32_t {
  kNever = 1,
  kConfigPresent = 2,
  kFilesPresent = 3,
};

enum class PathFormat : int32_t {
  kNative = 0,
  kGeneric = 1,
};

// The rule that chooses the directory a command runs in.
enum class RunFromKind : int32_t {
  kWorkspace = 0,
  kParent = 1,
  kRootOrParentWithDir = 2,
  kRootOrParentWith = 3,
  kRootOrParentWithRegex = 4,
  kRootOrParentWithDirectConfig = 5,
  kRootOrParentWithAnyConfig = 6,
  kPath = 7,
  kTargetDirectory = 8,
  kCompileCommand = 9,
};

struct RunFrom {
  RunFromKind kind = RunFromKind::kWorkspace;
  // The directory name, file name, regular expression or fixed path of the
  // kinds that take one.
  std::optional<std::string> argument;

  friend bool operator==(const RunFrom&, const RunFrom&) = default;
};

// "name[@version[!]]" of a package or an enabled entry.
struct NameAtVersion {
  std::string name;
  std::string version;  // without the trailing "!"
  bool pinned = false;  // the version ended with "!"

  friend bool operator==(const NameAtVersion&, const NameAtVersion&) = default;
};

// Splits a configured entry as base::ParseNameAtVersion does.
NameAtVersion ParseNameAtVersion(std::string_view text);

// A program run on a command's output before it is parsed.
struct ParserSpec {
  std::string run;
  std::optional<runtimes::RuntimeType> runtime;

  friend bool operator==(const ParserSpec&, const ParserSpec&) = default;
};

// One of the linter's own configuration files.
struct DirectConfig {
  base::RelativePath path;
  // The version of the command that contributed the file; absent for the
  // definition's own entries.
  std::optional<std::string> version;

  friend bool operator==(const DirectConfig&, const DirectConfig&) = default;
};

struct Symlink {
  std::string from;
  std::string to;

  friend bool operator==(const Symlink&, const Symlink&) = default;
};

struct VersionCommand {
  std::string parse_regex;
  std::string run;

  friend bool operator==(const VersionCommand&,
                         const VersionCommand&) = default;
};

// One command of a linter. Linters hold copies; `linter` points at the
// definition that owns the original.
struct LinterCommand {
  const LinterDefinition* linter = nullptr;
  std::string name = "lint";
  CommandKind kind = CommandKind::kLint;
  bool is_security = false;
  std::string prepare_run;
  std::string run;
  std::vector<SessionType> run_when;
  std::vector<int32_t> no_issues_codes;
  // Empty: every exit code.
  std::vector<int32_t> success_codes;
  std::vector<int32_t> error_codes;
  OutputType output = OutputType::kRewrite;
  std::vector<std::string> files;
  // Only for the regular-expression output.
  std::string parse_regex;
  // Only for the regular-expression output: a finding whose code starts
  // with one of these counts its column in characters, others in bytes.
  std::vector<std::string> character_column_codes;
  ReadOutputFrom read_output_from = ReadOutputFrom::kStdout;
  RunFrom run_from;
  // Bytes; 0 until the enabled list gives the lint default.
  uint64_t max_file_size = 0;
  bool batch = false;
  bool in_place = false;
  SandboxType sandbox_type = SandboxType::kNormal;
  bool allow_empty_files = true;
  bool null_stdin = false;
  bool std_in = false;
  bool cache_results = false;
  // Results depend on the repository's other files of the command's types:
  // their key covers them all, and the run sees the repository itself.
  bool reads_repository = false;
  // An RE2 pattern; a target whose nearest direct config matches it reads
  // the repository as above (see ReadsRepositoryFor()).
  std::string reads_repository_if_config;
  // An RE2 pattern; a target of a batching command whose contents match it
  // runs alone (see MakeBuckets()).
  std::string runs_alone_if_contents;
  std::optional<int64_t> cache_ttl;  // seconds
  bool disable_upstream = false;
  bool enabled = true;
  bool idempotent = true;
  std::string version;
  absl::flat_hash_set<base::OperatingSystem> platforms;
  std::string target = "${file}";
  std::string fix_verb;
  std::string fix_prompt;
  std::optional<ParserSpec> parser;
  uint64_t max_concurrency = 0;
  // The command's own files, then the definition's.
  std::vector<base::RelativePath> direct_configs;
};

// One configured linter. Commands point back at it, so it is shared, never
// copied.
struct LinterDefinition {
  LinterDefinition() = default;
  LinterDefinition(const LinterDefinition&) = delete;
  LinterDefinition& operator=(const LinterDefinition&) = delete;

  std::string name;
  // Ordered by path; the first contributor of a path keeps it.
  std::map<base::RelativePath, DirectConfig> direct_configs;
  // Further inputs of the result-cache key.
  std::vector<base::RelativePath> affects_cache;
  std::vector<std::string> files;
  bool include_lfs = false;
  std::vector<Symlink> symlinks;
  std::vector<base::EnvsEntry> environment;
  IncludeScannerType include_scanner_type = IncludeScannerType::kNone;
  std::optional<runtimes::RuntimeType> runtime;
  std::string download;
  bool enabled = false;
  bool disabled = false;
  // Replaced by the enabled list.
  std::string version;
  bool pinned = false;
  // Used when the linter is not enabled.
  std::string known_good_version;
  VersionCommand version_command;
  // "{}" stands for the diagnostic code.
  std::string issue_url_format;
  bool hold_the_line = true;
  int64_t run_timeout = 600000;  // milliseconds
  std::vector<LinterCommand> commands;
  std::string deprecated;
  // The main package first, then the extra ones, then those of the enabled
  // entry.
  std::vector<NameAtVersion> packages;
  std::optional<std::string> package;
  std::vector<std::string> known_bad_versions;
  std::string plugin_url;
  bool query_compile_commands = false;
  std::string autogenerated_definition_path = ".";
  SuggestIf suggest_if = SuggestIf::kNever;
  std::vector<std::string> tools;
  std::optional<std::string> main_tool;
  // Empty: every platform.
  absl::flat_hash_set<base::OperatingSystem> supported_platforms;
  PathFormat path_format = PathFormat::kNative;
  std::string description;

  // Nothing to download, no package and no main tool: such a linter runs
  // whatever the system has, and the configuration refuses a version for it.
  bool InstallsNothing() const {
    return download.empty() && !package && (tools.empty() || !main_tool);
  }
};

// One entry of the lint section's `enabled` list.
struct EnabledLinter {
  std::string name;
  std::string version;
  std::vector<NameAtVersion> packages;
  std::set<std::string> commands;
  bool pinned = false;

  friend bool operator==(const EnabledLinter&, const EnabledLinter&) = default;
};

using EnabledLinters = absl::flat_hash_map<std::string, EnabledLinter>;

// ApplyEnabledLinters()
//
// Enables each listed definition at its entry's version, appends the entry's
// packages to a runtime linter's, restricts the commands to those the entry
// names (when it names any), and gives the listed definitions' commands
// without a size limit `default_max_file_size`. Definitions that are not
// listed stay as they are.
void ApplyEnabledLinters(
    const std::vector<std::shared_ptr<LinterDefinition>>& definitions,
    const EnabledLinters& enabled, uint64_t default_max_file_size);

}  // namespace torvy::cli::lint
