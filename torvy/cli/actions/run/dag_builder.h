// One action run as a small graph of tasks on a task manager the caller
// owns: prepare the action's runtime, install its packages file, run its
// command, then record the run. The caller executes the manager and reads
// the last task's value: the run's log record and, when the run was
// logged, its log file.
//
// Example:
//   DagBuilder builder(app, entry);
//   auto log = builder.BuildDag(std::move(run), manager, logger, {}, {});
//   executor.Execute(manager);
//   executor.Wait();
//   ActionRunValue value = base::WaitForOutput<ActionRunValue>(log);
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "torvy/cli/actions/run/action_command.h"

namespace torvy::base {
class TaskContextBase;
class TaskManager;
}  // namespace torvy::base

namespace torvy::cli::actions {

namespace proto::v1 {
class ActionLog;
}  // namespace proto::v1

class ActionLogger;
class ActionRunContext;

// The value of a run's log task: the record, and the log file when the run
// was logged.
using ActionRunValue =
    std::pair<proto::v1::ActionLog, std::optional<std::filesystem::path>>;

class DagBuilder {
 public:
  // Runs one command line of this program inside the process and returns
  // its exit code.
  using CommandEntry =
      std::function<int(context::AppContext& app, int argc, char** argv)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `app` must outlive the build and the run of its tasks, which keep a
  // pointer to this builder. `entry` may be empty when no run takes the
  // in-process form.
  explicit DagBuilder(context::AppContext& app, CommandEntry entry = {});

  // BuildDag()
  //
  // Adds the tasks of `run` to `manager` and returns its log task, whose
  // value is an ActionRunValue. Runs of one trigger key share one command
  // and one log task. `logger` may be null (the run is not logged).
  std::shared_ptr<base::TaskContextBase> BuildDag(
      ActionRunContext run, base::TaskManager& manager,
      std::shared_ptr<ActionLogger> logger,
      std::optional<base::TemplateResolver> resolver,
      std::optional<InputFileView> input) const;

  context::AppContext& app() const { return app_; }
  const CommandEntry& entry() const { return entry_; }
  // The time that stamps log records.
  std::chrono::system_clock::time_point Now() const { return clock_(); }
  void SetClockForTesting(Clock clock) { clock_ = std::move(clock); }

 private:
  context::AppContext& app_;
  CommandEntry entry_;
  Clock clock_ = [] { return std::chrono::system_clock::now(); };
};

}  // namespace torvy::cli::actions
