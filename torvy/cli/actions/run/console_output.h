// The console lines around an action run in the foreground: a start line
// and a result line with the outcome and, when verbose, the log file; and
// the order of stored logs in a history listing (newest first).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::actions {

namespace proto::v1 {
class ActionLog;
}  // namespace proto::v1

struct ActionConsoleOutput {
  // Reads the output level from the repository context, whose loading may
  // throw.
  ActionConsoleOutput(context::AppContext& app, std::string action_id);

  context::AppContext& app_context;
  std::string repo_root;
  std::string action_id;
  // 0 nothing, 1 the result line, 2 also the start line and the log path.
  int output_level = 0;
};

// "[ <id> ] Started..." at output level 2.
void PrintActionStart(const ActionConsoleOutput& output);

// PrintActionResult()
//
// "[ <id> ] ✔ Done" or "[ <id> ] ✖ Failed (exit code N)", at level 2 with
// the log file taken against the repository root; a blank line follows
// when `more_follow`.
void PrintActionResult(const ActionConsoleOutput& output, int32_t exit_code,
                       const std::optional<std::string>& log_path,
                       bool more_follow);

// A stored log and the file it was read from.
using HistoryEntry = std::pair<std::filesystem::path, proto::v1::ActionLog>;

// Whether `a` is newer than `b`: by full timestamps when both have one,
// else by whole seconds.
bool IsNewerLog(const HistoryEntry& a, const HistoryEntry& b);

// Newest first.
void SortHistory(std::vector<HistoryEntry>& entries);

}  // namespace torvy::cli::actions
