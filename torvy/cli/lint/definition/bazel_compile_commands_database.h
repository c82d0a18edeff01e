// The compile-commands database of a Bazel workspace: compile actions come
// from `bazel aquery` over the packages of the linted files, are rewritten
// to run from the workspace root (external repositories under Bazel's
// output base), and can have their generated inputs built first.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/process/execution_result.h"
#include "torvy/cli/lint/definition/compile_commands_database.h"
#include "torvy/cli/lint/definition/lint_settings.h"

namespace torvy::cli::lint {

// The lint section's `bazel` entry.
struct BazelSettings {
  std::vector<CompilerOverridePath> compiler_override_paths;
  // Candidate executables below the workspace root, tried first.
  std::vector<std::string> workspace_paths;
  // Names looked up along PATH.
  std::vector<std::string> system_paths;
  std::optional<std::string> all_targets_query;
};

// Read at every aquery, so an edited configuration takes effect mid-run.
using BazelSettingsSource = std::function<BazelSettings()>;

// BazelSettingsFromApp()
//
// Reads the settings from `app`'s current configuration; `app` must outlive
// the source.
BazelSettingsSource BazelSettingsFromApp(context::AppContext& app);

class BazelCompileCommandsDatabase : public CompileCommandsDatabase {
 public:
  class Factory : public CompileCommandsDatabaseFactory {
   public:
    Factory(BazelSettingsSource settings, std::vector<std::string> extra_flags)
        : settings_(std::move(settings)),
          extra_flags_(std::move(extra_flags)) {}

    std::unique_ptr<CompileCommandsDatabase> Create(
        std::string root) const override;

   private:
    BazelSettingsSource settings_;
    std::vector<std::string> extra_flags_;
  };

  BazelCompileCommandsDatabase(BazelSettingsSource settings, std::string root,
                               std::vector<std::string> extra_flags);

  // One aquery over the whole workspace (or the configured query).
  void QueryAll() override;
  // One aquery over the packages of `files`, recording only their commands.
  // Throws std::runtime_error "Unable to find BUILD file in any parent dir of
  // {}" before running anything when a file has no package.
  void Query(const std::vector<base::RelativePath>& files) override;
  // Builds the compilation prerequisites of the recorded targets; nothing
  // when none are recorded.
  void BuildCompilationPrerequisites() override;

  // Always the workspace root.
  base::RelativePath GetDirectory(const base::RelativePath&) const override {
    return base::RelativePath();
  }
  // "${bazel_targets}": the recorded labels; "${bazel}": the executable
  // (one empty word before any aquery).
  std::vector<std::string> ReplaceKey(std::string_view key) const override;

  const absl::flat_hash_set<std::string>& targets() const { return targets_; }

 private:
  base::ExecutionResult RunAquery(
      const std::string& query,
      const std::optional<absl::flat_hash_set<std::string>>& filter);
  void FindBazel(const BazelSettings& settings);
  void ResolveOutputBase();
  base::ExecutionResult Run(std::vector<std::string> arguments) const;

  BazelSettingsSource settings_;
  std::string root_;
  std::vector<std::string> extra_flags_;
  std::optional<std::string> compiler_override_;
  std::string bazel_path_;
  absl::flat_hash_set<std::string> targets_;
  // Bazel's output base followed by "/external/".
  std::string external_prefix_;
  std::once_flag output_base_once_;
  std::exception_ptr output_base_error_;
};

}  // namespace torvy::cli::lint
