// Installs a set of the repository's tools in one go, every enabled tool or
// the ones named, on a task manager of its own; one tool's failure leaves
// the others alone and becomes an error report that its shims point to.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvy/base/task_manager/task_manager.h"

namespace torvy::cli::context {
class AppContext;
class TorvyContext;
}  // namespace torvy::cli::context

namespace torvy::cli::tools {
class Tool;
}  // namespace torvy::cli::tools

namespace torvy::cli::tools::installer {

// One tool's outcome.
struct ToolInstallResult {
  std::string name;
  std::string version;
  // The error report of a failed installation.
  std::optional<std::string> error_path;
  bool operator==(const ToolInstallResult&) const = default;
};

class ToolInstaller {
 public:
  // Takes the repository context of `app_context` as it is now; every
  // Install call works on it. `reporter` must outlive the installer.
  ToolInstaller(context::AppContext& app_context,
                base::AbstractStatusReporter* reporter);
  ~ToolInstaller();
  ToolInstaller(const ToolInstaller&) = delete;
  ToolInstaller& operator=(const ToolInstaller&) = delete;

  // Install()
  //
  // Installs the tools named in `names`, or with none every enabled tool
  // and then clears the tools directory of what no enabled tool provides.
  // Returns one result per tool, in the order of `names` (a name given
  // twice is listed twice). Throws UserException "Tool {} not found." or
  // "Tool {} is not enabled" before anything runs.
  std::vector<ToolInstallResult> Install(const std::vector<std::string>& names);

 private:
  ToolInstallResult InstallOne(
      Tool& tool,
      const std::vector<std::shared_ptr<base::TaskContextBase>>& tasks);
  void ClearBinaries(const std::vector<std::string>& expected);

  context::AppContext& app_context_;
  std::shared_ptr<context::TorvyContext> torvy_context_;
  base::TaskManager task_manager_;
};

}  // namespace torvy::cli::tools::installer
