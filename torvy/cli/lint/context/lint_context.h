// What one lint session knows about the repository and its linters: the
// converted lint section, one Linter per linter command, the file triggers,
// interpreter lines and ignore rules compiled into pattern sets, the issue
// thresholds and the session's linter selection. Built once, then only
// read, by any number of threads at once.
//
//   LintContext context(app, SessionType::kCli, "shellcheck", false, {});
//   for (const Linter* linter : context.EnabledLinterSet()) ...
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/linter_query.h"
#include "torvy/cli/lint/context/linter_selection.h"
#include "torvy/cli/lint/definition/file_type_triggers.h"
#include "torvy/cli/lint/definition/level.h"
#include "torvy/cli/lint/definition/lint_settings.h"
#include "torvy/cli/lint/definition/session_type.h"
#include "torvy/cli/lint/definition/shebang_set.h"
#include "torvy/cli/lint/definition/trigger_set.h"

namespace torvy::cli::context {
class AppContext;
class TorvyContext;
}  // namespace torvy::cli::context

namespace torvy::cli::source_control {
class SourceControl;
}  // namespace torvy::cli::source_control

namespace torvy::cli::lint {

namespace proto::v1 {
class LintConfig;
}  // namespace proto::v1

class LintContext {
 public:
  // Builds everything from `lint`, the merged configuration's lint section.
  // Throws UserException for every inconsistency of the configuration
  // (unknown file types, comment formats, downloads, runtimes or tools,
  // cycles of inherited file types, triggers, thresholds and ignore entries
  // of unknown linters, a bad [--filter] text), std::invalid_argument for a
  // malformed version range of a command and std::runtime_error when the
  // pattern sets do not compile. `app` must outlive the context.
  LintContext(context::AppContext& app,
              std::shared_ptr<context::TorvyContext> torvy_context,
              const proto::v1::LintConfig& lint,
              std::shared_ptr<source_control::SourceControl> source_control,
              SessionType session_type, std::optional<std::string> filter,
              bool formatters_only,
              const std::vector<std::string>& extra_ignore_paths);
  // The same from what `app` holds: its repository context, configuration
  // and source control.
  LintContext(context::AppContext& app, SessionType session_type,
              std::optional<std::string> filter, bool formatters_only,
              const std::vector<std::string>& extra_ignore_paths);
  virtual ~LintContext();
  LintContext(const LintContext&) = delete;
  LintContext& operator=(const LintContext&) = delete;

  // The linters the session runs: definition and command enabled, and
  // selected.
  virtual absl::flat_hash_set<const Linter*> EnabledLinterSet() const;
  // Every linter, enabled or not.
  absl::flat_hash_set<const Linter*> AllLinterSet() const;

  // GetLintersFor()
  //
  // The linter commands and targets for `files`, sorted by path, file group
  // and linter name, each target once; targets in `seen` are skipped and
  // every target considered is added to it. Never locks. Throws what a
  // trigger throws (a bad target template) and filesystem_error when a
  // target's status cannot be taken; unreadable files are skipped.
  std::vector<LinterQueryResult> GetLintersFor(
      const std::vector<base::RelativePath>& files,
      const LinterQueryOptions& options) const;
  std::vector<LinterQueryResult> GetLintersFor(
      const std::vector<base::RelativePath>& files, SeenTargets& seen,
      const LinterQueryOptions& options) const;

  // Whether `path` lies in one of Torvy's own directories (its cache, its
  // temporary root) that the repository holds: never a target.
  bool IsTorvyOwn(const base::RelativePath& path) const;

  // The download named `name`: the lint section's first, else the
  // repository context's; null when neither has one.
  const base::Download* FindDownload(const std::string& name) const;

  const LintSettings& config() const { return config_; }
  context::AppContext& app() const { return app_; }
  const std::shared_ptr<context::TorvyContext>& torvy_context() const {
    return torvy_context_;
  }
  const base::AbsolutePath& root() const { return root_; }
  const std::shared_ptr<source_control::SourceControl>& source_control() const {
    return source_control_;
  }
  const FileTypesByName& file_types_by_name() const {
    return file_types_by_name_;
  }
  const absl::flat_hash_map<std::string, const CommentFormat*>&
  comment_formats_by_name() const {
    return comment_formats_by_name_;
  }
  const absl::flat_hash_set<std::string>& config_file_paths() const {
    return config_file_paths_;
  }
  // By name, in byte order; a name's commands in creation order.
  const LinterMap& linters() const { return linters_; }
  const absl::flat_hash_set<std::string>& hold_the_line_linters() const {
    return hold_the_line_linters_;
  }
  const LinterSelection& selection() const { return *selection_; }
  const TriggerSet<IgnoreRule>& ignore_triggers() const {
    return ignore_triggers_;
  }
  const TriggerSet<TriggerEntry>& file_triggers() const {
    return file_triggers_;
  }
  const ShebangSet& shebang_triggers() const { return shebang_triggers_; }
  // By linter name, with "torvy" for the built-in issues.
  const absl::flat_hash_map<std::string, Level>& thresholds() const {
    return thresholds_;
  }

 private:
  // GetLintersFor() with an optional seen set; without one, equal targets
  // of this call are told apart by their order alone.
  std::vector<LinterQueryResult> QueryLinters(
      const std::vector<base::RelativePath>& files, SeenTargets* seen,
      const LinterQueryOptions& options) const;
  void CheckFileTypes() const;
  void CollectConfigFilePaths();
  void CreateLinters(uint64_t default_max_file_size);
  void BuildConfiguredTriggers();
  void SetThresholds();
  void BuildIgnoreRules(SessionType session_type,
                        const std::vector<std::string>& extra_ignore_paths);
  // The linters of `name`, in creation order.
  std::vector<const Linter*> LintersNamed(const std::string& name) const;

  LintSettings config_;
  context::AppContext& app_;
  std::shared_ptr<context::TorvyContext> torvy_context_;
  base::AbsolutePath root_;
  std::shared_ptr<source_control::SourceControl> source_control_;
  // Below the root, each with a trailing "/"; usually none.
  std::vector<std::string> own_directories_;
  absl::flat_hash_map<std::string, const base::Download*> downloads_by_name_;
  FileTypesByName file_types_by_name_;
  absl::flat_hash_map<std::string, const CommentFormat*>
      comment_formats_by_name_;
  absl::flat_hash_set<std::string> config_file_paths_;
  LinterMap linters_;
  absl::flat_hash_set<std::string> hold_the_line_linters_;
  std::unique_ptr<LinterSelection> selection_;
  TriggerSet<IgnoreRule> ignore_triggers_;
  TriggerSet<TriggerEntry> file_triggers_;
  ShebangSet shebang_triggers_;
  absl::flat_hash_map<std::string, Level> thresholds_;
};

}  // namespace torvy::cli::lint
