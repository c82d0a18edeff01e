// The record of one action run (ActionLog) and its log file: one YAML file
// per run under the actions directory, named by the run's UTC time with
// milliseconds. A failed run of an action that asks for it also leaves a
// failure notification.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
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

class ActionRunContext;
class NotificationManager;
struct ExecutionResult;

// Present for runs that are logged. Without a notification manager the log
// file is written and no notification file.
struct ActionLogger {
  context::AppContext& app;
  std::shared_ptr<NotificationManager> notifications;
};

// FormatUtcTime()
//
// `seconds` since the epoch as UTC through strftime `format`. Throws
// std::runtime_error "Could not parse date" when the text does not fit 32
// bytes.
std::string FormatUtcTime(int64_t seconds, const char* format);

// FailureNotificationId()
//
// "<trigger key>-failure" with every '/' written "__" and every '.' "_".
std::string FailureNotificationId(const std::string& trigger_key);

// BuildActionLog()
//
// The record of `run` ending with `result` at `now`: what ran (templates as
// written), when, why, the result, the notifications the command printed
// (for notification output and exit code 0, stamped with the run's time)
// and the failure notification. Throws YamlParseException when the printed
// notifications do not parse.
proto::v1::ActionLog BuildActionLog(const ActionRunContext& run,
                                    const ExecutionResult& result,
                                    std::chrono::system_clock::time_point now);

// LogFileName()
//
// "%Y-%m-%d-%H-%M-%S.<milliseconds>.yaml" of the record's full timestamp;
// a `counter` above 0 goes before ".yaml" to keep runs of one millisecond
// apart.
std::string LogFileName(const proto::v1::ActionLog& log, int counter = 0);

// WriteLogFile()
//
// Writes `log` whole into `directory` (which must exist) under LogFileName()
// and returns its path. Never replaces another run's file: a taken name
// moves on to the next counter. Throws on every failure, leaving a ".tmp"
// file behind when writing it failed.
std::filesystem::path WriteLogFile(const proto::v1::ActionLog& log,
                                   const std::filesystem::path& directory);

// RecordRun()
//
// What a logged run leaves behind: creates the action's log directory,
// writes the notifications the run printed and deletes those it asked to
// delete (with a notification manager), then writes the log file. Returns
// its path.
std::filesystem::path RecordRun(const ActionLogger& logger,
                                const proto::v1::ActionLog& log);

}  // namespace torvy::cli::actions
