/*
 * Turns one action run into tasks where preparation leads to the command and the command leads to
 * the log task. Failures become data on the way: a command that throws, or a preparation that
 * fails, is turned by the log task into a result with exit code 1 and a report file. A caller
 * waiting on the log task therefore gets a record in those cases too. The tasks hold the builder
 * by pointer and reach the app context, the command entry and the clock through it.
 */
#include "torvy/cli/actions/run/dag_builder.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/actions/proto/v1/output.pb.h"
#include "torvy/cli/actions/run/action_log.h"
#include "torvy/cli/actions/run/run_context.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/report/error_report.h"

namespace torvy::cli::actions {
namespace {

namespace fs = std::filesystem;

// torvy.proto.v1.JobType JOB_TYPE_PREPARE.
constexpr int32_t kJobTypePrepare = 2;

// Writes the exception to a report file and returns its path. Without repository paths the report
// goes to the system's temporary directory, so a failure can still be reported there.
fs::path ReportFailure(context::AppContext& app, const std::exception& error,
                       const std::string& action_id) {
  const fs::path out_dir =
      app.paths ? app.paths->repo_out_dir : fs::temp_directory_path();
  fs::create_directories(out_dir);
  return ReportInternalErrorToFile(
      out_dir, error,
      {.title =
           fmt::format("Exception occurred while executing {}", action_id)});
}

ExecutionResult RunCommandTask(
    const DagBuilder& builder, const ActionRunContext& run,
    const std::optional<base::TemplateResolver>& resolver,
    std::optional<InputFileView> input) {
  ExecutionResult result = RunActionCommand(builder, run, resolver, input);
  // Output is checked only after exit code 0; a command that already failed keeps its own exit
  // code and error text.
  if (run.action().output_type == OutputType::kNotification &&
      result.exit_code == 0) {
    // Only a check; the log task reads the output again.
    try {
      proto::v1::ActionOutput output;
      base::MergeFromYamlString(output, "action output", result.out, {});
    } catch (const std::exception& e) {
      // The result is changed in place, so `out` still holds the text that did not parse and ends
      // up in the log.
      result.exit_code = 1;
      result.err = e.what();
      result.error_path =
          ReportFailure(builder.app(), e, run.action().id).string();
    }
  }
  return result;
}

ActionRunValue RunLogTask(
    const DagBuilder& builder, const ActionRunContext& run,
    const std::shared_ptr<ActionLogger>& logger,
    const std::shared_ptr<base::TaskContextBase>& command) {
  ExecutionResult result;
  try {
    // The command's own error is looked at first, then one from a task before it, in which case
    // the command has no value to read. Only when both are null is the value taken; rethrowing
    // sends both kinds through the one handler below.
    if (std::exception_ptr error = command->error()) {
      std::rethrow_exception(error);
    }
    if (std::exception_ptr error = command->predecessor_error()) {
      std::rethrow_exception(error);
    }
    result = base::Output<ExecutionResult>(command).value();
  } catch (const std::exception& e) {
    const std::string& id = command->options().name;
    const fs::path report = ReportFailure(builder.app(), e, id);
    fs::path shown = report;
    if (builder.app().paths) {
      // The message shows the path relative to the repository root, while `error_path` keeps the
      // path as reported so it can be opened from anywhere.
      shown = report.lexically_relative(builder.app().paths->repo_root);
    }
    result = ExecutionResult{
        .exit_code = 1,
        .out = "",
        .err = fmt::format(
            "Exception occurred while executing '{}'. See {} for details.", id,
            shown.string()),
        .error_path = report.string(),
    };
  }
  // Reached after success and after a caught failure alike, so both are recorded with the
  // builder's clock.
  proto::v1::ActionLog log = BuildActionLog(run, result, builder.Now());
  std::optional<fs::path> path;
  if (logger) path = RecordRun(*logger, log);
  return {std::move(log), std::move(path)};
}

}  // namespace

DagBuilder::DagBuilder(context::AppContext& app, CommandEntry entry)
    : app_(app), entry_(std::move(entry)) {}

std::shared_ptr<base::TaskContextBase> DagBuilder::BuildDag(
    ActionRunContext run, base::TaskManager& manager,
    std::shared_ptr<ActionLogger> logger,
    std::optional<base::TemplateResolver> resolver,
    std::optional<InputFileView> input) const {
  const std::vector<std::shared_ptr<base::TaskContextBase>> predecessors =
      run.AddPredecessors(app_, manager);
  // Copied out because `run` is moved into the log task below, while the name is needed for both
  // tasks.
  const std::string id = run.action().id;
  const std::string command_key =
      fmt::format("direct_execute:{}", run.trigger_key());
  const std::string log_key = fmt::format("log:{}", run.trigger_key());
  // Adding a key the manager already holds gives back the existing task, so for a repeated trigger
  // key the closures built here are dropped and the first run's arguments and logger stay in
  // force.
  std::shared_ptr<base::TaskContextBase> command =
      manager.AddTask({.key = {"torvy", command_key, std::nullopt},
                       .type = kJobTypePrepare,
                       .report_failure = true,
                       .name = id},
                      [this, run, resolver = std::move(resolver), input]() {
                        return RunCommandTask(*this, run, resolver, input);
                      });
  // The argument is the task that waits: the command starts after its predecessors, and further
  // down the log task after the command.
  for (const auto& predecessor : predecessors) {
    predecessor->AddDependency(command);
  }
  // `always_run` lets this task execute although the command or a preparation failed; without it
  // those runs would leave no record. Capturing `command` keeps that task alive until its outcome
  // has been read.
  std::shared_ptr<base::TaskContextBase> log = manager.AddTask(
      {.key = {"torvy", log_key, std::nullopt},
       .type = kJobTypePrepare,
       .always_run = true,
       .report_failure = true,
       .name = id},
      [this, run = std::move(run), logger = std::move(logger), command]() {
        return RunLogTask(*this, run, logger, command);
      });
  command->AddDependency(log);
  return log;
}

}  // namespace torvy::cli::actions
