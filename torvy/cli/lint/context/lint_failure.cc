#include "torvy/cli/lint/context/lint_failure.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "torvy/base/download/path_lock.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/process/process_environment.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/definition/linter_definition.h"
#include "torvy/cli/lint/definition/missing_tool.h"
#include "torvy/cli/tools/tool.h"

namespace torvy::cli::lint {
namespace {

bool IsMissingTool(std::exception_ptr error, std::string& program) {
  bool missing = false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    IsMissingToolError(e, missing);
    program = MissingProgram(e);
  } catch (...) {
  }
  return missing;
}

// Torvy installs nothing for it: the program comes from the PATH or nowhere.
// So does a linter enabled without a version that Torvy would install one of
// (a package, a download), which runs the system's copy.
bool FromThePath(const Linter& linter) {
  const LinterDefinition& definition = linter.definition();
  if (linter.system_version().has_value()) return true;
  return definition.InstallsNothing() && !linter.download() &&
         definition.packages.empty();
}

// How to get the program: the install hint, and for a package Torvy can
// install, how to have it do so.
std::string HowToInstall(const Linter& linter) {
  const LinterDefinition& definition = linter.definition();
  std::string hint = InstallHint(linter.name());
  if (definition.package && !definition.known_good_version.empty()) {
    const std::string own =
        fmt::format("enable it as {}@{} and Torvy installs it", linter.name(),
                    definition.known_good_version);
    hint = hint.empty() ? own : fmt::format("{}, or {}", hint, own);
  }
  return hint;
}

// The next run's preparation installs afresh what is removed here.
void ClearInstallation(const Linter& linter) {
  if (linter.download()) {
    try {
      base::DeleteInstalledDirectory(*linter.download());
    } catch (const std::exception& e) {
      spdlog::error("{}: could not remove {}: {}", linter.name(),
                    linter.download()->destination().string(), e.what());
    }
  }
  if (!linter.definition().packages.empty()) {
    try {
      base::DirectoryMarker(linter.install_dir().path())
          .DeleteMarkerAndContents();
    } catch (const std::exception& e) {
      spdlog::error("{}: could not remove {}: {}", linter.name(),
                    linter.install_dir().string(), e.what());
    }
  }
  for (tools::Tool* tool : linter.tools()) {
    if (tool == nullptr) continue;
    try {
      tool->Uninstall();
    } catch (const std::exception& e) {
      spdlog::error("{}: could not remove tool {}: {}", linter.name(),
                    tool->GetInstallDir().string(), e.what());
    }
  }
}

}  // namespace

void HandleLintFailure(
    const Linter& linter, const base::ProcessEnvironment& environment,
    int64_t timeout_ms, std::exception_ptr error,
    std::shared_ptr<base::ProcessCancellationHandler> cancellation) {
  std::string program;
  if (IsMissingTool(error, program)) {
    // No later run finds what the user has not installed.
    if (FromThePath(linter) && !program.empty()) {
      const std::string hint = HowToInstall(linter);
      throw ToolNotInstalledException(fmt::format(
          "{} is not installed: {} is not on the PATH{}", linter.name(),
          program, hint.empty() ? "" : fmt::format(" ({})", hint)));
    }
    const tools::HealthCheckResult health =
        linter.HealthCheck(environment, timeout_ms, std::move(cancellation));
    if (health.status == tools::HealthCheckStatus::kRepairRequired ||
        health.status == tools::HealthCheckStatus::kFailed) {
      ClearInstallation(linter);
      if (program.empty()) throw base::ExternalException(health.message);
      // The installation is gone, so the next check's preparation makes it
      // again.
      throw ToolNotInstalledException(fmt::format(
          "{} is not installed: {} is missing from its installation, which "
          "was removed; the next check installs it again",
          linter.name(), program));
    }
  }
  const std::string& report_to = linter.definition().plugin_url;
  if (!report_to.empty()) {
    try {
      std::rethrow_exception(error);
    } catch (...) {
      std::throw_with_nested(std::runtime_error(
          fmt::format("Please report this issue to {}", report_to)));
    }
  }
  std::rethrow_exception(error);
}

}  // namespace torvy::cli::lint
