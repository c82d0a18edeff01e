// Linter upgrades and linters worth enabling, for the daemon's upgrade
// service. A runner chooses the enabled linters to check, scans the
// repository for linters whose files or configurations are there, asks
// every chosen linter's versions, and turns the answers into the state's
// linter upgrades and enables, and the tools those enables need.
//
//   UpgradeLintersRunner runner(app, reporter, {}, false, std::nullopt);
//   runner.ScanRepoTask(false, false);
//   runner.RunTasks();
//   runner.QueryVersionTasks();
//   runner.RunTasks();
//   runner.MoveResults(state.check_enables, state.check_upgrades, updater);
#pragma once

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/cli/lint/context/linter_metadata.h"
#include "torvy/cli/upgrade/upgrade_state.h"

namespace torvy::base {
class AbstractStatusReporter;
class TaskContextBase;
class TaskManager;
}  // namespace torvy::base

namespace torvy::cli::context {
class AppContext;
class TorvyContext;
}  // namespace torvy::cli::context

namespace torvy::cli::lint {
class LintContext;
class Linter;
class SessionContext;
namespace proto::v1 {
class LintConfig;
}  // namespace proto::v1
}  // namespace torvy::cli::lint

namespace torvy::cli::runtimes {
class Runtime;
}  // namespace torvy::cli::runtimes

namespace torvy::cli {

// ValidateLinterApplyTo()
//
// EnabledEntryLiesInApplyTo() for the lint section's enabled list.
bool ValidateLinterApplyTo(
    const lint::proto::v1::LintConfig& lint,
    const std::filesystem::path& repo_root, std::string_view name,
    const std::optional<std::filesystem::path>& apply_to);

class UpgradeLintersRunner {
 public:
  // Linters by name, in name order; one linter object (command) per name.
  using LinterSet = absl::btree_map<std::string, const lint::Linter*>;

  // Chooses the enabled linters to check: all of them, or those of `names`
  // (named ones that are not enabled become candidates to enable). Throws
  // base::UserException "Unknown linter: x" / "Unknown linters: x, y" for
  // names the configuration does not define.
  UpgradeLintersRunner(context::AppContext& app,
                       base::AbstractStatusReporter& reporter,
                       const std::vector<std::string>& names,
                       bool bypass_validated,
                       std::optional<std::filesystem::path> apply_to);
  ~UpgradeLintersRunner();

  UpgradeLintersRunner(const UpgradeLintersRunner&) = delete;
  UpgradeLintersRunner& operator=(const UpgradeLintersRunner&) = delete;

  // ScanRepoTask()
  //
  // Adds the task that, without names, finds the linters that are neither
  // enabled nor disabled but match files of the repository or are named by
  // a shared configuration file, then sorts the candidates by their
  // direct configurations and suggest_if.
  void ScanRepoTask(bool only_detected_fmt, bool only_detected_lint);

  // QueryVersionTasks()
  //
  // Adds one version query per chosen linter, behind the preparation of
  // the runtime it is asked through.
  void QueryVersionTasks();

  // Runs the added tasks on 4 threads and waits for all of them.
  void RunTasks();

  // MoveResults()
  //
  // Records the found upgrades and enables; an entry already recorded under
  // a name stays.
  void MoveResults(
      UpgradeState::Map<UpgradeState::LinterUpgradeEntry>& check_enables,
      UpgradeState::Map<UpgradeState::LinterUpgradeEntry>& check_upgrades,
      UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& check_errors,
      UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& check_not_enabled,
      UpgradeState::SharedUpdater& tool_enables);

  const LinterSet& to_upgrade() const { return to_upgrade_; }
  const LinterSet& already_using() const { return already_using_; }
  const LinterSet& to_enable() const { return to_enable_; }
  const LinterSet& to_enable_shared_config() const {
    return to_enable_shared_config_;
  }
  // File counts by linter name, then file type.
  const std::map<std::string, absl::btree_map<std::string, uint64_t>>&
  file_type_counts() const {
    return file_type_counts_;
  }

 private:
  struct Recommended {
    std::optional<std::filesystem::path> config_file;
    std::optional<std::string> config_name;
  };

  void ScanFiles();
  void ScanSharedConfigs();
  // The hooks of the repository's pre-commit configuration: tools the
  // project already runs.
  void ScanPreCommitConfig();
  void SortCandidates(bool only_detected_fmt, bool only_detected_lint);
  // The first of the linter's direct configurations at the root that is the
  // tool's own: a shared file (pyproject.toml, setup.cfg) counts only
  // through its section, found by ScanSharedConfigs(); package.json only
  // through the linter's key.
  std::optional<std::string> FindOwnDirectConfig(
      const lint::Linter& linter) const;
  // Why a linter to enable cannot run here, or nothing when it can.
  std::optional<std::string> WhyNotRunnable(const lint::Linter& linter) const;
  // The settings the plugin of `linter` ships for running it beside
  // `formatter`, which lays the files out; nothing when it has none.
  std::optional<std::filesystem::path> BesideFormatterConfig(
      const lint::Linter& linter, std::string_view formatter) const;
  // The files a linter is tried on: under each distinct settings file of
  // the tool its files meet (none counting as one), the first file in path
  // order; the settings files shallowest first, at most a handful.
  std::vector<base::RelativePath> TrialFiles(const lint::Linter& linter) const;
  // The tool's own message when a linter of the PATH, run on each of its
  // trial files with the repository's settings, fails on one; nothing when
  // every trial runs.
  std::optional<std::string> WhyItFailsHere(const lint::Linter& linter);
  // The message of one trial run on `file`, as above.
  std::optional<std::string> TrialRun(const lint::Linter& candidate,
                                      const base::RelativePath& file);
  void NoteNotEnabled(const std::string& name, std::string reason);
  void QueryVersion(const lint::Linter& linter,
                    const std::optional<std::string>& validated,
                    const runtimes::Runtime* runtime);
  // The runtime to ask `linter`'s versions through, enabled, with its
  // preparation made a prerequisite of `query`; null for none.
  const runtimes::Runtime* RuntimeForQuery(
      const lint::Linter& linter,
      const std::shared_ptr<base::TaskContextBase>& query);

  context::AppContext& app_;
  std::shared_ptr<context::TorvyContext> torvy_;
  std::filesystem::path repo_root_;
  std::unique_ptr<lint::LintContext> lint_context_;
  LinterSet to_upgrade_;
  bool explicit_names_ = false;
  LinterSet enable_candidates_;
  LinterSet already_using_;
  LinterSet to_enable_;
  LinterSet to_enable_shared_config_;
  std::mutex enables_mutex_;
  std::mutex tools_mutex_;
  // Serialises the bookkeeping of the query tasks.
  std::mutex query_mutex_;
  std::map<std::string, absl::btree_map<std::string, uint64_t>>
      file_type_counts_;
  // The first file, in path order, of each directory a candidate applies
  // to, by linter name and directory: where its trials choose from.
  std::map<std::string, std::map<base::RelativePath, base::RelativePath>>
      sample_files_;
  std::mutex trial_mutex_;
  std::shared_ptr<lint::SessionContext> trial_session_;
  std::map<std::string, Recommended> recommended_configs_;
  std::map<std::string, std::string> enable_versions_;
  // What the user is told beside an enabled version, by linter name.
  std::map<std::string, std::string> enable_notes_;
  // Linters the repository calls for that stay off, with the reason.
  std::map<std::string, std::string> not_enabled_;
  // The files of the lint section's shared configurations.
  std::set<std::string> shared_config_files_;
  bool has_compile_commands_ = false;
  std::map<std::string, std::string> tool_enable_versions_;
  std::map<std::string, lint::LinterMetadata> upgrade_results_;
  // Linters naming a tool the repository does not define, with the tool.
  std::map<std::string, std::string> unknown_tools_;
  // Enabled copies of runtimes that are not enabled, by runtime name; the
  // repository's own runtime objects are never changed.
  std::map<std::string, std::unique_ptr<runtimes::Runtime>> query_runtimes_;
  std::unique_ptr<base::TaskManager> tasks_;
  bool bypass_validated_;
  std::optional<std::filesystem::path> apply_to_;
};

// GetLatestLinters()
//
// The whole linter discovery: the runner's scan, then its version queries,
// then its results moved into the maps given. Throws the runner's
// base::UserException for unknown names before any task runs.
void GetLatestLinters(
    context::AppContext& app, base::AbstractStatusReporter& reporter,
    const std::vector<std::string>& names, bool bypass_validated,
    const std::optional<std::filesystem::path>& apply_to,
    UpgradeState::Map<UpgradeState::LinterUpgradeEntry>& check_enables,
    UpgradeState::Map<UpgradeState::LinterUpgradeEntry>& check_upgrades,
    UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& check_errors,
    UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& check_not_enabled,
    UpgradeState::SharedUpdater& tool_enables, bool only_detected_fmt,
    bool only_detected_lint);

}  // namespace torvy::cli
