#include "torvy/cli/lint/landing/task_failure.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/base/strings/strings.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/results/result_discard.h"
#include "torvy/cli/log.h"
#include "torvy/cli/report/error_report.h"
#include "torvy/cli/runtimes/runtime.h"
#include "torvy/cli/sentry/reports.h"

namespace torvy::cli::lint {

void BuildDiscard(std::vector<LandingState::Discard>& discards,
                  const DiscardError& error, const std::string& linter_name,
                  const std::string& root) {
  try {
    base::RelativePath relative(
        std::filesystem::path(error.path()).lexically_relative(root));
    discards.push_back({std::move(relative), linter_name, error.reason()});
  } catch (const std::exception& e) {
    const std::string reason =
        base::ToSnakeCase(DiscardReasonName(error.reason()));
    const std::string message = fmt::format(
        "Unable to generate relative path from {} {} discard for "
        "{}: {}",
        linter_name, reason, error.path(), e.what());
    CLI_LOG(err, "{}", message);
    sentry::TryReportMessage(
        message,
        fmt::format("Unable to generate relative path from {} discard",
                    linter_name),
        {{sentry::SentryTag::kCallsite, "runner"}}, {});
  }
}

// A lint task's status group is its linter's name; its job carries the
// task manager's number.
std::string TaskName(const base::TaskContextBase& task) {
  return task.options().key.group;
}

std::string TaskDescription(const base::TaskContextBase& task) {
  return task.options().name;
}

// The first line of the tool's output in the failed run `error` names,
// itself or nested; empty when there is none.
std::string ToolFirstLine(const std::exception& error) {
  const auto* action = base::FirstOfType<LintActionException>(error);
  if (action == nullptr) return "";
  const std::string& output = action->tool_output();
  return output.substr(0, output.find('\n'));
}

// The installer's own reason for the failed install `error` names, itself
// or nested; empty when it is no such failure.
std::string InstallReason(const std::exception& error) {
  const auto* install = base::FirstOfType<runtimes::InstallException>(error);
  return install != nullptr ? install->reason() : "";
}

namespace {

// Adds `lines` to the end of the report at `path`, which this run wrote.
// A report it cannot add to keeps its first run only; the row still counts.
void AppendToReport(const std::filesystem::path& path,
                    const std::string& lines) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    CLI_LOG(warn, "Cannot add to the error report {}: {}", path.string(),
            std::strerror(errno));
    return;
  }
  const char* data = lines.data();
  size_t left = lines.size();
  while (left > 0) {
    const ssize_t written = write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      CLI_LOG(warn, "Cannot add to the error report {}: {}", path.string(),
              std::strerror(errno));
      break;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  close(fd);
}

// One entry of a report's "runs:" list, quoted as YAML needs.
std::string RunEntry(const std::string& description) {
  YAML::Emitter out;
  out << YAML::BeginSeq << description << YAML::EndSeq;
  return fmt::format("{}\n", out.c_str());
}

}  // namespace

void HandleRethrownError(const std::exception& error,
                         const base::TaskContextBase& task,
                         const std::filesystem::path& dir,
                         std::vector<TaskFailureReport>& failures) {
  if (!task.options().report_failure || task.skipped()) return;
  // A missing program fails every run of its linter alike: one row says it.
  const auto* not_installed =
      dynamic_cast<const ToolNotInstalledException*>(&error);
  if (not_installed != nullptr &&
      std::any_of(failures.begin(), failures.end(),
                  [&](const TaskFailureReport& failure) {
                    return failure.name == TaskName(task) &&
                           failure.message == not_installed->what();
                  })) {
    return;
  }
  // A tool that fails alike on every file (settings it cannot read, say)
  // gets one row with its own words, not one per file.
  std::string tool_message = ToolFirstLine(error);
  if (!tool_message.empty()) {
    const auto same =
        std::find_if(failures.begin(), failures.end(),
                     [&](const TaskFailureReport& failure) {
                       return failure.name == TaskName(task) &&
                              failure.tool_message == tool_message;
                     });
    if (same != failures.end()) {
      ++same->runs;
      same->message = fmt::format("{} (in {} runs)", tool_message, same->runs);
      // The report was written for the first run: it names every run the
      // row stands for, so the user can tell which files failed.
      AppendToReport(
          same->detail_path,
          fmt::format(
              "{}{}",
              same->runs == 2 ? "runs:\n" + RunEntry(same->description) : "",
              RunEntry(TaskDescription(task))));
      return;
    }
  }
  const std::string description = TaskDescription(task);
  const base::ReleaseType release = base::GetReleaseType();
  const ErrorReport report = ReportInternalError(
      error, {.title = fmt::format("Error while executing: {}", description),
              .include_backtrace = release == base::ReleaseType::kTest ||
                                   release == base::ReleaseType::kDev});
  const std::filesystem::path path = WriteErrorReportFile(dir, report);
  CLI_LOG(info, "Writing {} predecessor error to {}", TaskName(task),
          path.string());
  std::vector<std::string> suggestions;
  for (const auto& details : report.details) {
    if (details && details->IsMap() && (*details)["suggestion"]) {
      suggestions.push_back((*details)["suggestion"].as<std::string>());
    }
  }
  // A failed preparation says which linter it kept from running.
  const bool own_message =
      not_installed != nullptr ||
      dynamic_cast<const PreparationException*>(&error) != nullptr;
  // A failed install says why beside what it was doing: the detail file
  // has the installer's whole output, the row its reason.
  const std::string reason = own_message ? "" : InstallReason(error);
  std::string message = own_message ? error.what()
                        : reason.empty()
                            ? description
                            : fmt::format("{}: {}", description, reason);
  failures.push_back({TaskName(task), std::move(message), path,
                      std::move(suggestions), std::move(tool_message), 1,
                      description});
}

}  // namespace torvy::cli::lint
