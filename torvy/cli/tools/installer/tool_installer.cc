/*
 * Installs tools as a graph of tasks and reports one result for each requested tool. Install
 * selects the tools, adds their install tasks and puts a result task behind each group; a run over
 * all enabled tools also gets a clean-up task behind the results. The graph then runs on a thread
 * pool, and the results are read once it has finished. A failed installation normally becomes a
 * report file and error shims rather than an exception, so one broken tool does not stop the
 * others.
 */
#include "torvy/cli/tools/installer/tool_installer.h"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "torvy/base/download/path_lock.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/report/error_report.h"
#include "torvy/cli/tools/tool.h"
#include "torvy/cli/upgrade/launcher_script.h"

namespace torvy::cli::tools::installer {
namespace {

namespace fs = std::filesystem;

constexpr size_t kThreads = 4;
constexpr int32_t kJobTypePrepare = 2;

// The job string identifies the task: adding a second one with the same string yields the existing
// task.
base::TaskOptions Options(std::string job, std::string description) {
  // Runs after failed prerequisites too, so that a failing tool still gets
  // its result and the clean-up still runs.
  return {.key = {"torvy", std::move(job), std::nullopt},
          .type = kJobTypePrepare,
          .always_run = true,
          .report_failure = true,
          .name = std::move(description)};
}

// The failure of the first install task that failed or was skipped.
void RethrowFirstFailure(
    const std::vector<std::shared_ptr<base::TaskContextBase>>& tasks) {
  // "First" means first in the list, not first in time, so the reported failure does not depend on
  // thread timing. A skipped task has no error of its own and stands for that of its predecessor.
  for (const auto& task : tasks) {
    if (std::exception_ptr error = task->error()) {
      std::rethrow_exception(error);
    }
    if (task->skipped() && task->predecessor_error()) {
      std::rethrow_exception(task->predecessor_error());
    }
  }
}

}  // namespace

ToolInstaller::ToolInstaller(context::AppContext& app_context,
                             base::AbstractStatusReporter* reporter)
    : app_context_(app_context),
      torvy_context_(app_context.TryGetTorvyContext()),
      task_manager_(reporter) {}

ToolInstaller::~ToolInstaller() = default;

std::vector<ToolInstallResult> ToolInstaller::Install(
    const std::vector<std::string>& names) {
  std::vector<Tool*> selected;
  // Without names, disabled tools are passed over silently; a disabled tool asked for by name is
  // an error.
  if (names.empty()) {
    for (Tool* tool : torvy_context_->GetTools()) {
      if (tool->IsEnabled()) selected.push_back(tool);
    }
  } else {
    for (const std::string& name : names) {
      Tool* tool = torvy_context_->FindTool(name);
      // The names are checked before any task is added, so one bad name in the list means that
      // nothing is installed.
      if (tool == nullptr) base::ThrowUserException("Tool {} not found.", name);
      if (!tool->IsEnabled()) {
        base::ThrowUserException("Tool {} is not enabled", name);
      }
      selected.push_back(tool);
    }
  }

  std::vector<std::shared_ptr<base::TaskContextBase>> results;
  for (Tool* tool : selected) {
    std::vector<std::shared_ptr<base::TaskContextBase>> tasks =
        tool->InstallTask(task_manager_);
    // Comparing the size before and after AddTask tells whether the result task is new, so its
    // dependencies are added only once.
    const size_t known = task_manager_.size();
    auto result = task_manager_.AddTask(
        Options("terminal-install-" + tool->name(),
                "Installing " + tool->name()),
        [this, tool, tasks] { return InstallOne(*tool, tasks); });
    // A tool named twice shares its one result task.
    if (task_manager_.size() > known) {
      // The argument is the task that waits: the result task runs after the tool's install tasks,
      // whose errors it reads.
      for (const auto& task : tasks) task->AddDependency(result);
    }
    // Added for duplicates too: the names a, a give two equal entries from one task.
    results.push_back(result);
  }

  // Only a run over all enabled tools knows the full set of shims. After a run for named tools
  // this clean-up would delete the shims of the others.
  if (names.empty()) {
    std::vector<std::string> expected;
    // Tools that fail are included, so their error shims survive the clean-up.
    for (Tool* tool : selected) {
      for (const ShimSettings& shim : tool->settings().shims) {
        expected.push_back(shim.name);
      }
    }
    auto clear = task_manager_.AddTask(
        Options("clear-binaries", "Clearing stale binaries"),
        [this, expected] { ClearBinaries(expected); });
    for (const auto& result : results) result->AddDependency(clear);
  }

  base::TaskExecutor executor(kThreads, nullptr);
  executor.Execute(task_manager_);
  executor.Wait();

  std::vector<ToolInstallResult> out;
  out.reserve(results.size());
  for (const auto& result : results) {
    // Install failures are already part of the result. An error here means that the result task
    // itself failed, for example because there were no paths to write a report to.
    if (std::exception_ptr error = result->error()) {
      std::rethrow_exception(error);
    }
    const std::optional<ToolInstallResult>& value =
        base::Output<ToolInstallResult>(result);
    if (!value) {
      throw std::runtime_error("A tool installation ended without a result");
    }
    out.push_back(*value);
  }
  return out;
}

// Runs after the tool's install tasks and turns their outcome into a result. On success error_path
// stays empty; on failure it names the report, and the tool's shims are replaced by ones that
// point to it.
ToolInstallResult ToolInstaller::InstallOne(
    Tool& tool,
    const std::vector<std::shared_ptr<base::TaskContextBase>>& tasks) {
  const ToolSettings settings = tool.settings();
  ToolInstallResult result{.name = settings.name,
                           .version = settings.version,
                           .error_path = std::nullopt};
  try {
    RethrowFirstFailure(tasks);
  } catch (const std::exception& e) {
    const std::shared_ptr<const config::Paths>& paths = app_context_.paths;
    // Without paths there is no place for a report, so the failure goes on to Install, which
    // throws it to its caller.
    if (paths == nullptr) throw;
    const std::string message =
        fmt::format("Exception occurred while installing {}", settings.name);
    fs::create_directories(paths->repo_out_dir);
    const fs::path report = ReportInternalErrorToFile(
        paths->repo_out_dir, e, {.title = message, .include_backtrace = false});
    result.error_path = report.string();
    // Shims name the report relative to the repository, where it usually
    // lies; one outside it is named in full.
    fs::path shown = report;
    // If no relative path can be formed, the exception is swallowed and the full path set above
    // stays.
    try {
      const fs::path relative =
          base::MakeRelativePath(report, base::AbsolutePath(paths->repo_root))
              .path();
      shown = relative.empty() ? fs::path(".") : relative;
    } catch (const std::runtime_error&) {
    }
    tool.WriteErrorShims(shown);
  }
  return result;
}

// Removes what is not an expected shim from the tools directory, then puts the launcher in place.
void ToolInstaller::ClearBinaries(const std::vector<std::string>& expected) {
  const std::shared_ptr<const config::Paths>& paths = app_context_.paths;
  if (paths == nullptr) return;
  const absl::flat_hash_set<std::string> keep(expected.begin(), expected.end());
  const fs::path& dir = paths->tools_dir;
  fs::create_directories(dir);
  // The shim writers' lock: shims written by a concurrent installer are
  // either in place before the clean-up looks, or written after it.
  base::ScopedPathLock lock(dir);
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The launcher link is re-pointed below in one step, never removed, so
    // hooks and shims always find it.
    if (name == "torvy" && entry.is_symlink() && !entry.is_directory()) {
      // is_directory follows links, so a "torvy" link that leads to a directory is not kept here
      // and is removed below.
      continue;
    }
    // Shims are not directories, so a directory goes even if its name is expected.
    if (entry.is_directory() || !keep.contains(name)) {
      fs::remove_all(entry.path());
    }
  }
  // Still under the lock, so the launcher is in place before another holder of the lock can work
  // on the directory.
  upgrade::InstallLauncherScript(paths);
}

}  // namespace torvy::cli::tools::installer
