// One command of one linter definition, ready to run inside a lint context:
// the runtime it uses, whether it runs the system's copy of the tool, its
// download, tools and installation directory, all settled once when it is
// built. Linters never change afterwards, so lint tasks share them without
// locks. Subclasses supply the output parsing (ParseResult).
//
// Its parts, one file each: linter.cc (building and settling it),
// linter_command.cc (the command line and environment of its children),
// linter_prepare.cc (the tasks before a run), linter_run.cc (Lint(), one
// run), linter_health.cc (the health check, the workspace's prepare step
// and the result-cache key) and linter_metadata.cc (its configuration file
// and version pin).
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/base/download/download.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/base/process/process_environment.h"
#include "torvy/base/strings/template.h"
#include "torvy/cli/lint/context/linter_hash.h"
#include "torvy/cli/lint/definition/lint_action.h"
#include "torvy/cli/lint/definition/linter_definition.h"
#include "torvy/cli/lint/definition/trigger_set.h"
#include "torvy/cli/lint/results/lint_results.h"

namespace torvy::base {
struct ProcessCancellationHandler;
class TaskContextBase;
class TaskManager;
}  // namespace torvy::base

namespace torvy::cli::runtimes {
class Runtime;
}  // namespace torvy::cli::runtimes

namespace torvy::cli::tools {
class Tool;
struct HealthCheckResult;
}  // namespace torvy::cli::tools

namespace torvy::cli::lint {

class ExecutionContext;
class LintContext;
class ShebangSet;

// A linter that runs from the repository's own node_modules.
struct NodeModulesManager {
  const runtimes::Runtime* runtime = nullptr;
  std::string root;
  std::string linter_name;
};

class Linter {
 public:
  // Resolves the runtime, download, tools and installation directory, and
  // creates that directory. Throws UserException "Linter {} specifies
  // unknown runtime {}", "Linter {}: Unable to find download {}" and, for an
  // enabled definition, "Linter {}: Unable to find tool {}"; GslException
  // for a command without definition and for an enabled definition whose
  // runtime is disabled. A download that cannot be bound to a version is
  // kept in download_error(), not thrown.
  Linter(const LintContext* context, LinterCommand command);
  virtual ~Linter();
  Linter(const Linter&) = delete;
  Linter& operator=(const Linter&) = delete;

  // CheckRunnable()
  //
  // Called before the tool of a run starts; throws when this linter cannot
  // run at all. Nothing by default.
  virtual void CheckRunnable() const {}

  // Lint()
  //
  // Runs `action` in `run_root` and returns one result factory per target:
  // empty ones for a no-issues exit code, else what ParseResult() makes of
  // the output. Throws LintCancellationException, BatchFailureException and
  // DiscardError as they are; every other failure ("{} timed out after {}
  // seconds", "{} exited with exit_code={}", "{} parser exited with
  // exit_code={}", template and start errors) nested in
  // LintActionException, which carries the record of the run.
  // `fallback_root` is only recorded.
  virtual LintResultsMap Lint(
      ExecutionContext& execution, const base::AbsolutePath& workspace,
      const base::AbsolutePath& run_root,
      const base::AbsolutePath& fallback_root, LintAction& action,
      std::shared_ptr<base::ProcessCancellationHandler> cancellation) const;

  // BuildCommand()
  //
  // The argument vector of the command's `run` for the action of
  // `action_context`, with the compile command of each target when the
  // definition queries them. Throws std::runtime_error "'run' for {} is
  // empty" and what BuildArgs() and the database throw.
  virtual std::vector<std::string> BuildCommand(
      const base::AbsolutePath& run_root, ExecutionContext& execution,
      ActionContext& action_context) const;

  // Adds `path` to the execution's compile-commands queries when the
  // definition queries compile commands.
  virtual void AddCompileCommandsTarget(const std::string& path,
                                        ExecutionContext& execution) const;

  // Called once per run after the outputs are captured; nothing by default.
  virtual void AfterRun(ActionResult& result) const;

  // The results of a run, one factory per target.
  virtual LintResultsMap ParseResult(const ActionResult& result) const = 0;

  // ThrowExitCodeError()
  //
  // Throws ExternalException "{name} exited with exit_code={code}".
  // Overrides may return, and the output is then parsed.
  virtual void ThrowExitCodeError(ActionResult& result) const;

  // Throws LintCancellationException "{name} cancelled".
  [[noreturn]] virtual void ThrowCancelled() const;

  // MakeTrigger()
  //
  // Files a DefaultTrigger of this linter under the command's file types,
  // else the definition's.
  virtual void MakeTrigger(TriggerSet<TriggerEntry>& file_triggers,
                           ShebangSet& shebangs) const;

  // The definition's issue_url_format with `code` in its "{}"; the pattern
  // unchanged when it has none.
  virtual std::string FormatIssueUrl(std::string_view code) const;

  // HealthCheck()
  //
  // Whether the installed linter works: its tools' health checks when any
  // has checks, else the definition's version command run from
  // `environment`. A child still running after `timeout_ms` is killed and
  // the check fails; one killed through `cancellation` throws
  // LintCancellationException.
  virtual tools::HealthCheckResult HealthCheck(
      const base::ProcessEnvironment& environment, int64_t timeout_ms,
      std::shared_ptr<base::ProcessCancellationHandler> cancellation =
          nullptr) const;

  // Prepare()
  //
  // Runs the command's prepare_run in the session's workspace joined with
  // `path`, under the session's time limit (ten minutes without one).
  // Throws ExternalException "Failed to prepare {}" around the failure of
  // the run, LintCancellationException when cancelled, and the environment's
  // and program search's errors unwrapped.
  virtual void Prepare(ExecutionContext& execution,
                       const std::optional<base::RelativePath>& path,
                       std::shared_ptr<base::ProcessCancellationHandler>
                           cancellation = nullptr) const;

  // HashInputs()
  //
  // Feeds the result-cache key of `target`: its known inputs under `root`
  // and everything of this linter that changes a result (linter_hash.h).
  // Throws for an input that cannot be read and for a compile command that
  // cannot be found.
  virtual void HashInputs(ExecutionContext& execution,
                          const base::AbsolutePath& root,
                          base::FieldHasher& hasher,
                          const base::RelativePath& target,
                          const KnownInputs& inputs) const;

  // HashSettings()
  //
  // The part of HashInputs() that is the same for every target of a run:
  // the settings, versions and program of this linter. A caller keying many
  // targets computes it once and passes it to HashTargetInputs(). With
  // `shadow_root`, a command that reads the repository reads that shadow
  // tree of the session's root (the upstream tree), not the root.
  std::array<uint8_t, 16> HashSettings(
      ExecutionContext& execution,
      const base::AbsolutePath* shadow_root = nullptr) const;
  // The settings files outside the repository its commands may read: those
  // of UserConfigFiles for a child started from `environment`, the
  // session's, and those of its settings names in every directory above
  // the repository, which a tool looking upwards from its working directory
  // finds there.
  std::vector<std::string> UserConfigFiles(
      const base::ProcessEnvironment& environment) const;
  // HashTargetInputs()
  //
  // HashInputs() with the settings digest given.
  void HashTargetInputs(ExecutionContext& execution,
                        const base::AbsolutePath& root,
                        base::FieldHasher& hasher,
                        const base::RelativePath& target,
                        const KnownInputs& inputs,
                        const std::array<uint8_t, 16>& settings) const;

  // The tool named by the definition's main_tool; null when none is named
  // or the repository context does not know it.
  tools::Tool* GetMainTool() const;

  // GetTemplateResolver()
  //
  // The keys of this linter's commands: "env.NAME" from `environment`, the
  // key replacer's, the runtime's, "plugin" and "cwd" of the defining
  // plugin, "cachedir" (created) and "shared_cachedir".
  base::TemplateResolver GetTemplateResolver(
      const base::ProcessEnvironment& environment) const;

  // GetKeyReplacer()
  //
  // Answers "linter" (the installation directory; a system linter's drops
  // the template), "git_bash" and "workspace" (the repository root).
  base::Replacer GetKeyReplacer() const;

  // BuildEnvironment()
  //
  // The environment of a child of this linter started from `base`: of the
  // command with `runtime`, or of the output parser (`parser`). Throws
  // what the resolvers throw.
  base::ProcessEnvironment BuildEnvironment(
      const base::ProcessEnvironment& base,
      const base::TemplateResolver& resolver, const runtimes::Runtime* runtime,
      bool parser) const;

  // The first of the definition's direct configurations (in path order)
  // that the repository has (ConfigFileExists); nothing when none.
  std::optional<std::string> FindDirectConfig() const;
  // Whether upgrades leave this linter alone: no version, a version naming
  // one of the repository's environments, or the repository's node_modules.
  bool IsPinnedToSystemVersion() const;

  // PrepareTask()
  //
  // Adds to `manager` (or finds there) the tasks that make this linter
  // runnable and returns those to wait for: the platform check, the
  // hermetic download (three attempts), the runtime's preparation behind
  // the repository's node_modules check or the package installation (three
  // attempts), the Java runtime's, the tools' and the parser runtime's
  // preparation. `timeout_ms` bounds each download and installation.
  std::vector<std::shared_ptr<base::TaskContextBase>> PrepareTask(
      const base::ProcessEnvironment& environment, base::TaskManager& manager,
      int64_t timeout_ms) const;
  // InstallPackages()
  //
  // Installs the definition's packages with the runtime unless the
  // installation directory's marker says they are, then checks the linter.
  // Throws what the runtime throws and std::runtime_error "Health check
  // failed for '{}'. {}"; the marker is written only after a passing check.
  void InstallPackages(const base::ProcessEnvironment& environment,
                       int64_t timeout_ms) const;
  // Collect()
  //
  // The tasks that must finish before this linter runs on `path` (the whole
  // repository when empty) in `execution`: PrepareTask()'s, then the
  // command's workspace step behind them, then the execution's shared
  // compile-command query and prerequisite build.
  virtual std::vector<std::shared_ptr<base::TaskContextBase>> Collect(
      const std::shared_ptr<ExecutionContext>& execution,
      const std::optional<base::RelativePath>& path) const;

  const LintContext& context() const { return *context_; }
  const LinterCommand& command() const { return command_; }
  const LinterDefinition& definition() const { return *command_.linter; }
  const std::string& name() const { return name_; }
  const std::string& command_name() const { return command_name_; }
  // The definition's own runtime.
  const runtimes::Runtime* runtime() const { return runtime_; }
  // The definition's runtime, else that of its first package tool.
  const runtimes::Runtime* resolved_runtime() const {
    return resolved_runtime_;
  }
  const std::vector<tools::Tool*>& tools() const { return tools_; }
  // Set when the system's copy of the tool is used: "" or "SYSTEM".
  const std::optional<std::string>& system_version() const {
    return system_version_;
  }
  const std::optional<base::VersionedDownload>& download() const {
    return download_;
  }
  const std::exception_ptr& download_error() const { return download_error_; }
  const base::AbsolutePath& install_dir() const { return install_dir_; }
  const std::optional<NodeModulesManager>& node_modules() const {
    return node_modules_;
  }

 private:
  void ResolveRuntimeAndDownload();
  void ResolveTools();
  base::AbsolutePath ChooseInstallDir() const;
  // The program a system linter's command starts, along the PATH of its
  // environment built from `environment`; nothing when it cannot be told.
  std::optional<std::filesystem::path> SystemExecutable(
      const base::ProcessEnvironment& environment) const;
  // The environment its command runs with, built from `environment`; that
  // one when it cannot be built.
  base::ProcessEnvironment ChildEnvironment(
      const base::ProcessEnvironment& environment) const;

  const LintContext* context_;
  LinterCommand command_;
  std::string name_;
  std::string command_name_;
  const runtimes::Runtime* runtime_ = nullptr;
  const runtimes::Runtime* resolved_runtime_ = nullptr;
  std::vector<tools::Tool*> tools_;
  std::optional<std::string> system_version_;
  std::optional<base::VersionedDownload> download_;
  std::exception_ptr download_error_;
  base::AbsolutePath install_dir_ = base::RootPath();
  std::optional<NodeModulesManager> node_modules_;
};

// HashedInstallDirName()
//
// The directory name of a linter without download or main tool: 32 hex
// digits of its packages and runtime, after "{version}-" when it has
// packages.
std::string HashedInstallDirName(const LinterDefinition& definition,
                                 const runtimes::Runtime* runtime);

}  // namespace torvy::cli::lint
