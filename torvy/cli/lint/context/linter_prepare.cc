// The tasks that must finish before a linter runs: those that make it
// runnable here (platform check, hermetic download, the repository's
// node_modules, runtimes, packages and tools), its workspace step and the
// execution's compile-command steps.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <utility>

#include "torvy/base/download/path_lock.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/lint/context/execution_context.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/linter_health.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/runtimes/runtime.h"
#include "torvy/cli/tools/tool.h"

namespace torvy::cli::lint {
namespace {

constexpr int32_t kJobTypePrepare = 2;  // torvy.proto.v1.JOB_TYPE_PREPARE
constexpr int kAttempts = 3;

base::TaskOptions PrepareOptions(std::string group, std::string job,
                                 std::string description) {
  // A linter that cannot be installed or prepared is a failure the user
  // sees, with the installer's own words; never a silently empty check.
  return {.key = {std::move(group), std::move(job), std::nullopt},
          .type = kJobTypePrepare,
          .report_failure = true,
          .name = std::move(description)};
}

// Runs `attempt` up to three times in a row; only the last failure leaves.
// An install that another attempt would fail alike leaves at once: its
// installer has made its own retries already, and each may take minutes.
template <typename F>
void WithRetries(F attempt) {
  for (int i = 1;; ++i) {
    try {
      attempt();
      return;
    } catch (const runtimes::InstallException& e) {
      if (i == kAttempts || e.lasting()) throw;
      spdlog::warn("Attempt {} of {} failed: {}", i, kAttempts, e.what());
    } catch (const std::exception& e) {
      if (i == kAttempts) throw;
      spdlog::warn("Attempt {} of {} failed: {}", i, kAttempts, e.what());
    } catch (...) {
      if (i == kAttempts) throw;
    }
  }
}

bool RunsOnThisPlatform(const LinterDefinition& definition) {
  return definition.supported_platforms.empty() ||
         definition.supported_platforms.contains(base::OperatingSystem::kLinux);
}

}  // namespace

std::vector<std::shared_ptr<base::TaskContextBase>> Linter::PrepareTask(
    const base::ProcessEnvironment& environment, base::TaskManager& manager,
    int64_t timeout_ms) const {
  const LinterDefinition& def = definition();
  const context::TorvyContext& torvy = *context_->torvy_context();
  std::vector<std::shared_ptr<base::TaskContextBase>> tasks;

  std::shared_ptr<base::TaskContextBase> platform;
  if (!RunsOnThisPlatform(def)) {
    platform = manager.AddTask(
        PrepareOptions(name_, "torvy::platform",
                       "Checking platform compatibility"),
        [name = name_] { throw base::UnsupportedPlatformException(name); });
    tasks.push_back(platform);
  }

  if (download_ || download_error_) {
    const std::string description =
        download_ ? fmt::format("Downloading hermetic {} v{}",
                                download_->name(), download_->version())
                  : fmt::format("Downloading hermetic {}", name_);
    auto download = manager.AddTask(
        PrepareOptions(name_, "torvy::download", description),
        [this, timeout_ms] {
          // Built wrongly: no attempt can succeed.
          if (download_error_) std::rethrow_exception(download_error_);
          WithRetries([&] {
            base::DirectoryMarker marker(download_->destination());
            if (!marker.HoldsLock()) {
              spdlog::trace("Using previously downloaded {} at {}", name_,
                            download_->destination().string());
              return;
            }
            download_->Download(std::chrono::milliseconds(timeout_ms));
            marker.WriteMarker();
          });
        });
    if (platform) platform->AddDependency(download);
    tasks.push_back(download);
  }

  if (node_modules_) {
    const std::filesystem::path bin =
        std::filesystem::path(node_modules_->root) / "node_modules/.bin";
    auto check = manager.AddTask(
        PrepareOptions(node_modules_->linter_name, "torvy::validate",
                       "Checking for node_modules"),
        [bin] {
          std::error_code error;
          if (!std::filesystem::exists(
                  std::filesystem::symlink_status(bin, error))) {
            base::ThrowUserException("{} does not exist", bin.string());
          }
        });
    auto runtime = node_modules_->runtime->PrepareTask(manager, timeout_ms);
    check->AddDependency(runtime);
    tasks.push_back(runtime);
  } else if (runtime_ != nullptr) {
    auto runtime = runtime_->PrepareTask(manager, timeout_ms);
    const std::string description =
        def.version.empty() ? std::string("Installing dependencies")
                            : fmt::format("Installing v{}", def.version);
    auto install = manager.AddTask(
        PrepareOptions(name_, "torvy::package", description),
        [this, timeout_ms, environment] {
          WithRetries([&] { InstallPackages(environment, timeout_ms); });
        });
    if (platform) platform->AddDependency(install);
    runtime->AddDependency(install);
    tasks.push_back(install);
  }

  if (runtimes::Runtime* java =
          torvy.FindRuntime(runtimes::RuntimeType::kJava)) {
    tasks.push_back(java->PrepareTask(manager, timeout_ms));
  }

  // An unsupported linter installs nothing; a node_modules linter brings
  // its own tools.
  if (!platform && !node_modules_) {
    for (tools::Tool* tool : tools_) {
      for (auto& task : tool->InstallTask(manager)) tasks.push_back(task);
    }
  }

  if (command_.parser && command_.parser->runtime) {
    runtimes::Runtime* parser_runtime =
        torvy.FindRuntime(*command_.parser->runtime);
    // The constructor refused a parser runtime the context lacks.
    PRECONDITION(parser_runtime != nullptr);
    tasks.push_back(parser_runtime->PrepareTask(manager, timeout_ms));
  }
  return tasks;
}

void Linter::InstallPackages(const base::ProcessEnvironment& environment,
                             int64_t timeout_ms) const {
  const LinterDefinition& def = definition();
  if (def.packages.empty()) return;
  base::DirectoryMarker marker(install_dir_.path());
  if (!marker.HoldsLock()) return;
  SPDLOG_INFO("Installing packages for {} to {}", name_, install_dir_.string());
  std::vector<base::NameAtVersion> packages;
  for (const NameAtVersion& package : def.packages) {
    packages.push_back({package.name, package.version, package.pinned});
  }
  // Installing leaves the runtime as it was; the interface is not const
  // because each language's installer may keep state.
  auto* runtime = const_cast<runtimes::Runtime*>(runtime_);
  runtime->InstallPackagesWithEnvironment(
      environment, install_dir_.path(), packages, GetKeyReplacer(), timeout_ms);
  const tools::HealthCheckResult health =
      HealthCheck(environment, tools::kHealthCheckTimeoutMs);
  if (health.status == tools::HealthCheckStatus::kRepairRequired ||
      health.status == tools::HealthCheckStatus::kFailed) {
    // No marker: the next attempt, or the next run, installs again.
    throw std::runtime_error(
        fmt::format("Health check failed for '{}'. {}", name_, health.message));
  }
  marker.WriteMarker();
}

std::vector<std::shared_ptr<base::TaskContextBase>> Linter::Collect(
    const std::shared_ptr<ExecutionContext>& execution,
    const std::optional<base::RelativePath>& path) const {
  const SessionContext& session = *execution->session_;
  base::TaskManager& manager = execution->task_manager_;
  std::vector<std::shared_ptr<base::TaskContextBase>> tasks = PrepareTask(
      session.environment_, manager, PreparationTimeoutMs(&session));

  if (!command_.prepare_run.empty()) {
    base::TaskOptions options =
        PrepareOptions(name_,
                       fmt::format("Prepare workspace {}",
                                   path ? path->string() : std::string(".")),
                       "Preparing workspace");
    // The linter's runs wait on it and never start: unreported, a failed
    // preparation would pass the check.
    options.report_failure = true;
    auto workspace =
        manager.AddTask(std::move(options),
                        [this, execution, path] { Prepare(*execution, path); });
    for (const auto& task : tasks) task->AddDependency(workspace);
    tasks.push_back(std::move(workspace));
  }

  if (definition().query_compile_commands) {
    // Keyed by the execution alone: one query covers every linter's files.
    const std::string id = std::to_string(execution->execution_id_);
    auto query = manager.AddTask(
        PrepareOptions("compile commands", "torvy::compile_commands" + id,
                       "Querying compile commands"),
        [execution] {
          std::vector<std::string>& files =
              execution->compile_commands_queries_;
          if (files.empty()) return;
          execution->compile_commands_database_->Query(
              std::vector<base::RelativePath>(files.begin(), files.end()));
          files.clear();
        });
    auto prerequisites = manager.AddTask(
        PrepareOptions("compile commands", "torvy::compilation_prereqs" + id,
                       "Building compilation prerequisites"),
        [execution] {
          execution->compile_commands_database_
              ->BuildCompilationPrerequisites();
        });
    query->AddDependency(prerequisites);
    tasks.push_back(std::move(query));
    tasks.push_back(std::move(prerequisites));
  }
  return tasks;
}

}  // namespace torvy::cli::lint
