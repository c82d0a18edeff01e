// One run of one action, whatever started it: the action, its arguments,
// where it was asked for, the changed files behind it, and its packages
// file with the cache directory its runtime installs them into. Built once
// and only read afterwards, so copies may go to any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/actions/action_registry.h"

namespace torvy::base {
class TaskContextBase;
class TaskManager;
class TemplateResolver;
}  // namespace torvy::base

namespace torvy::cli::context {
class AppContext;
class TorvyContext;
}  // namespace torvy::cli::context

namespace torvy::cli::actions {

// Where a run was asked for and what triggered it.
struct RunOptions {
  // The requesting directory; only runs asked for by a user have one.
  std::optional<base::AbsolutePath> current_path;
  // The changed paths of a file-triggered run.
  std::vector<std::filesystem::path> files;
};

class ActionRunContext {
 public:
  // Reads the action's packages file, when it has one, and names its
  // installation directory by a digest of the file's unresolved name and
  // contents. Throws ErrnoException when the file cannot be read,
  // UnknownTokensException for an unknown token in its name, and
  // UserException without a repository.
  ActionRunContext(context::AppContext& app, Action action,
                   std::vector<std::string> args, RunOptions options);

  // BuildTemplateResolver()
  //
  // Adds the run's keys to `resolver`: plugin and cwd (for an action of a
  // plugin), workspace, the inherited environment, the runtime's keys with
  // linter and action (when the runtime is configured), and pwd.
  void BuildTemplateResolver(context::AppContext& app,
                             base::TemplateResolver& resolver) const;

  // The schedule of a scheduled action.
  std::optional<ScheduleSpec> GetSchedule() const;

  // AddPredecessors()
  //
  // Adds what the command waits for to `manager` and returns it: nothing
  // without a configured runtime; else the packages install task (when
  // there is a packages file) and the runtime's preparation task. The
  // install task is shared by the runs of one action id in `manager`.
  std::vector<std::shared_ptr<base::TaskContextBase>> AddPredecessors(
      context::AppContext& app, base::TaskManager& manager) const;

  // "manual", or the schedule's, hook's or file pattern's text.
  std::string TriggerText() const;
  // Names the tasks of the run and its failure notification.
  const std::string& trigger_key() const { return action_.name; }

  const std::string& packages_contents() const { return packages_contents_; }
  const base::AbsolutePath& install_dir() const { return install_dir_; }
  const Action& action() const { return action_; }
  const std::vector<std::string>& args() const { return args_; }
  const std::optional<base::AbsolutePath>& current_path() const {
    return current_path_;
  }
  const std::vector<std::filesystem::path>& files() const { return files_; }

 private:
  std::string packages_contents_;
  base::AbsolutePath install_dir_;
  Action action_;
  std::vector<std::string> args_;
  std::optional<base::AbsolutePath> current_path_;
  std::vector<std::filesystem::path> files_;
};

// FindActionRuntime()
//
// The runtime object of `type` in the repository context; null for none
// and for kUnspecified.
runtimes::Runtime* FindActionRuntime(const context::TorvyContext& torvy,
                                     runtimes::RuntimeType type);

}  // namespace torvy::cli::actions
