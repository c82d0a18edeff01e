// What a lint run keeps of the pieces of it that failed: a result whose file
// vanished or changed becomes a discard, and a task that failed otherwise
// becomes a TaskFailureReport with an error report file the user can read.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "torvy/cli/lint/landing/landing_state.h"

namespace torvy::base {
class TaskContextBase;
}  // namespace torvy::base

namespace torvy::cli::lint {

class DiscardError;

// One failed task and its report file.
struct TaskFailureReport {
  std::string name;
  std::string message;
  std::filesystem::path detail_path;
  // The "suggestion" texts of the report's details, innermost first.
  std::vector<std::string> suggestions;
  // The first line the failed tool wrote, when it wrote one: runs of a
  // linter that fail with the same line share one row.
  std::string tool_message;
  int runs = 1;
  // What the first run was; its report lists the runs folded into the row.
  std::string description;
};

// BuildDiscard()
//
// Appends the discard of `error` with its path relative to `root`. A path
// that cannot be made relative to `root` (outside it) is logged and reported
// to error tracking instead; nothing is appended then. Never throws.
void BuildDiscard(std::vector<LandingState::Discard>& discards,
                  const DiscardError& error, const std::string& linter_name,
                  const std::string& root);

// HandleRethrownError()
//
// For a task that asks for its failures to be reported and was not
// cancelled: writes the error report of `error` into `dir` and appends its
// record to `failures`. A ToolNotInstalledException that `failures` already
// holds for the same linter adds nothing. Throws what writing the report
// throws.
void HandleRethrownError(const std::exception& error,
                         const base::TaskContextBase& task,
                         const std::filesystem::path& dir,
                         std::vector<TaskFailureReport>& failures);

// The name and the description of a task as failure records show them.
std::string TaskName(const base::TaskContextBase& task);
std::string TaskDescription(const base::TaskContextBase& task);

}  // namespace torvy::cli::lint
