// What every step of one execution of the lint engine shares: the session,
// the workspace's compile-commands database and the files to query in it,
// the include scanners, temporary directories that live as long as the
// execution, the upstream reference, the task manager of its preparation
// tasks, the report flag and the execution's number. Created once per
// execution, before its tasks, and shared by them.
//
//   auto execution = ExecutionContext::Create(lint_context, targets,
//                                             root, session, "main", false, 1);
//   linter->Lint(*execution, workspace, run_root, out_dir, action, handler);
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/lint/context/include_scanner.h"
#include "torvy/cli/lint/context/linter_query.h"
#include "torvy/cli/lint/definition/compile_commands_database.h"

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::lint {

class LintContext;
class SessionContext;
struct WalkedEntry;

class ExecutionContext {
 public:
  // Create()
  //
  // The context of an execution over `targets`, with the database for
  // `workspace_root`; every target's linter registers its path for a
  // compile-commands query. Throws what ChooseCompileCommandsKind(), the
  // database and the registrations throw. `run_parts`: how many executions
  // of about this size the run comes in (see `run_parts_`).
  static std::shared_ptr<ExecutionContext> Create(
      const LintContext& lint_context,
      const std::vector<LinterQueryResult>& targets,
      const std::string& workspace_root,
      std::shared_ptr<SessionContext> session, std::string upstream_ref,
      bool write_reports, uint64_t execution_id, size_t run_parts = 1);

  ExecutionContext(const ExecutionContext&) = delete;
  ExecutionContext& operator=(const ExecutionContext&) = delete;
  ~ExecutionContext();

  // Stored failures of the execution's shared steps.
  struct ExecutionState {
    std::exception_ptr first;
    std::exception_ptr second;
  };
  // A temporary directory kept under a key.
  struct KeyedTempDir {
    std::string key;
    std::string path;
    std::unique_ptr<base::AutoDeleteDir> dir;
  };

  std::shared_ptr<SessionContext> session_;
  std::unique_ptr<CompileCommandsDatabase> compile_commands_database_;
  context::AppContext* app_;
  // Repository paths to query before linting; drained by the query task.
  std::vector<std::string> compile_commands_queries_;
  std::unique_ptr<IncludeScanner> basic_include_scanner_;
  std::unique_ptr<IncludeScanner> compile_commands_include_scanner_;
  absl::flat_hash_map<std::string, KeyedTempDir> temp_dirs_by_key_;
  ExecutionState execution_state_;
  std::deque<base::AutoDeleteDir> temp_dirs_;
  // The value of "upstream-ref"; empty for the file monitor.
  std::string upstream_ref_;
  bool write_reports_;
  // Unique among the runner's executions; 0 for the file monitor.
  uint64_t execution_id_;
  // How many parts of about this size the run comes in: discovery hands a
  // large run over in parts, and each part's chunks are sized for the whole
  // run, not to fill every job on their own.
  size_t run_parts_ = 1;
  base::TaskManager task_manager_;
  // The include scans' probes of configuration files in this run.
  ConfigProbes config_probes_;
  // Starts tasks made while the execution runs, on the executor that runs
  // it: the runs file by file of a batch the linter refused are then made
  // only once it did. Empty: they are made with the batch, in case it fails.
  std::function<void(base::TaskManager&)> execute_later_;

  // The digest of a linter's settings, hashed once in a run for all its
  // chunks (finding a system linter's program searches the PATH).
  struct SettingsDigest {
    std::once_flag once;
    std::array<uint8_t, 16> digest{};
    // For a target whose configuration makes it read the repository: the
    // digest with the repository's files, hashed once in a run.
    std::once_flag repository_once;
    std::array<uint8_t, 16> repository_digest{};
    // What that walk found, for a session that keeps its run: the run's
    // witnesses of the tree need no walk of their own.
    std::shared_ptr<const std::vector<WalkedEntry>> repository_entries;
    // Whether a configuration file matched reads_repository_if_config, by
    // its full path (the upstream tree has its own), asked once in a run.
    std::mutex configs_mutex;
    absl::flat_hash_map<std::string, bool> config_matches;
  };
  // One per linter and tree: the upstream tree's repository is its own.
  std::shared_ptr<SettingsDigest> SettingsDigestOf(const void* linter,
                                                   bool upstream = false);
  // The one made by SettingsDigestOf, or null.
  std::shared_ptr<SettingsDigest> FindSettingsDigest(const void* linter,
                                                     bool upstream = false);

 private:
  std::mutex settings_mutex_;
  absl::flat_hash_map<std::pair<const void*, bool>,
                      std::shared_ptr<SettingsDigest>>
      settings_digests_;

  ExecutionContext(std::shared_ptr<SessionContext> session,
                   std::unique_ptr<CompileCommandsDatabase> database,
                   context::AppContext* app, std::string upstream_ref,
                   bool write_reports, uint64_t execution_id);
};

}  // namespace torvy::cli::lint
