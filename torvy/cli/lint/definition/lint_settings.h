// The configuration's lint section in memory: file types, runtimes, linter
// definitions with the enabled list applied, ignore entries, thresholds,
// landing modes, downloads, environments, triggers and comment formats. The
// lint context keeps one LintSettings and reads nothing else of the section
// but a few compile-command keys.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "torvy/base/download/download.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/base/hardware/environment.h"
#include "torvy/cli/lint/definition/level.h"
#include "torvy/cli/lint/definition/linter_definition.h"
#include "torvy/cli/lint/definition/session_type.h"
#include "torvy/cli/runtimes/runtime.h"

namespace torvy::cli::lint {

namespace proto::v1 {
class LintConfig;
}  // namespace proto::v1

enum class LandingMode : int32_t {
  kHoldTheLine = 0,
  kBurnDown = 1,
  kClean = 2,
};

// How hold-the-line compares a changed line with its upstream version.
enum class HoldTheLineMode : int32_t {
  kLine = 0,
  kWord = 1,
};

enum class CompileCommandsMode : int32_t {
  kBazel = 0,
  kJson = 1,
};

struct FileType {
  std::string name;
  std::vector<std::string> extensions;
  std::vector<std::string> filenames;
  std::vector<std::string> regexes;
  std::vector<std::string> inherit;
  std::vector<std::string> shebangs;
  std::vector<std::string> comments;
  std::vector<std::string> required_yaml_keys;

  friend bool operator==(const FileType&, const FileType&) = default;
};

// Paths whose issues of the named linters are dropped.
struct IgnoreEntry {
  std::vector<std::string> linters;
  std::vector<std::string> paths;
  // Also drop security issues.
  bool security = true;
  // Empty: every session.
  std::vector<SessionType> when;

  friend bool operator==(const IgnoreEntry&, const IgnoreEntry&) = default;
};

struct LinterThreshold {
  std::vector<std::string> linters;
  Level level = Level::kNote;

  friend bool operator==(const LinterThreshold&,
                         const LinterThreshold&) = default;
};

struct LinterLandingMode {
  std::vector<std::string> linters;
  LandingMode landing_mode = LandingMode::kHoldTheLine;

  friend bool operator==(const LinterLandingMode&,
                         const LinterLandingMode&) = default;
};

// A compiler to use in place of the one Bazel names, per platform.
struct CompilerOverridePath {
  base::OperatingSystem os = base::OperatingSystem::kUnspecified;
  base::Cpu cpu = base::Cpu::kUnspecified;
  std::string path;

  friend bool operator==(const CompilerOverridePath&,
                         const CompilerOverridePath&) = default;
};

// Files that, when changed, make the listed linters lint `targets`.
struct ConfiguredTrigger {
  std::vector<std::string> linters;
  std::vector<std::string> files;
  std::vector<std::string> regexes;
  std::vector<std::string> paths;
  std::vector<base::RelativePath> targets;

  friend bool operator==(const ConfiguredTrigger&,
                         const ConfiguredTrigger&) = default;
};

struct CommentFormat {
  std::string name;
  std::string leading_delimiter;
  std::string trailing_delimiter;

  friend bool operator==(const CommentFormat&, const CommentFormat&) = default;
};

// A configuration file a plugin offers to repositories.
struct ExportedConfig {
  std::string plugin_id;
  base::RelativePath path;

  friend bool operator==(const ExportedConfig&,
                         const ExportedConfig&) = default;
};

struct LintSettings {
  std::vector<FileType> files;
  std::vector<runtimes::RuntimeConfig> runtimes;
  // In configuration order; the enabled list is applied.
  std::vector<std::shared_ptr<LinterDefinition>> definitions;
  // By linter name; the last entry of a name wins.
  EnabledLinters enabled;
  std::vector<IgnoreEntry> ignore;
  std::vector<LinterThreshold> threshold;
  std::vector<LinterLandingMode> landing_mode;
  std::vector<std::string> do_not_recommend_linters;
  CompileCommandsMode compile_commands = CompileCommandsMode::kBazel;
  std::vector<CompilerOverridePath> compiler_override_paths;
  std::string all_targets_query;
  std::vector<base::Download> downloads;
  std::vector<base::NamedEnvironment> environments;
  std::vector<ConfiguredTrigger> triggers;
  std::vector<CommentFormat> comment_formats;
  // By file name; the first path of a name wins.
  absl::flat_hash_map<std::string, ExportedConfig> exported_configs;
  HoldTheLineMode hold_the_line_mode = HoldTheLineMode::kWord;
  bool skip_missing_compile_command = false;
};

// CompileCommandsFromProto()
//
// Bazel and JSON set `out`; other numbers leave it. Throws UserException
// "'{}' is not a valid compile commands" for the sentinels.
void CompileCommandsFromProto(int32_t value, CompileCommandsMode& out);

// ConvertLintSettings()
//
// Fills a freshly made `settings` from the merged configuration's lint
// section. Throws UserException for sentinel enum values, and what the
// definition, runtime, download and path conversions throw; `settings` is
// then partly filled and must be discarded.
void ConvertLintSettings(const proto::v1::LintConfig& config,
                         LintSettings& settings);

}  // namespace torvy::cli::lint
