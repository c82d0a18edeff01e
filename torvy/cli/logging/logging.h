// The program's loggers: "global", the default logger (coloured standard
// error, the error-tracking breadcrumbs and a size-limited log file), and in
// debug mode "daemon", whose records end in " [DAEMON]". Every record is
// masked for secrets before any sink sees it.
//
// Example:
//
//   ConfigureLogging(StartupLoggingOptions());  // before parsing
//   ...
//   ConfigureLogging({.debug = options.debug, .log_level = options.log_level,
//                     .log_file = logs_dir / LogFileName(mode)});
#pragma once

#include <spdlog/common.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "torvy/cli/logging/run_mode.h"

namespace torvy::cli::logging {

// The pattern of the console and file sinks, for MaskingFormatter: "%*" is
// "[file.cc:12] ", left out for records without a source location.
inline constexpr std::string_view kLogPattern = "[%m-%d %H:%M:%S] %*%v";
// The breadcrumbs carry their own time.
inline constexpr std::string_view kBreadcrumbPattern = "%*%v";
inline constexpr std::string_view kDaemonLogPattern =
    "[%m-%d %H:%M:%S] %*%v [DAEMON]";

inline constexpr std::string_view kGlobalLoggerName = "global";
inline constexpr std::string_view kDaemonLoggerName = "daemon";

// Rotated log files kept beside the current one.
inline constexpr size_t kRotatedLogFiles = 3;

// LogFileName()
//
// "cli.log", "daemon.log", "lsp_proxy.log", or "unknown.log" for any other
// mode.
std::string_view LogFileName(RunMode mode);

// The settings that shape the loggers, from the global output options.
struct LoggingOptions {
  // Shows records of `log_level` on the terminal and makes "daemon".
  bool debug = false;
  spdlog::level::level_enum log_level = spdlog::level::trace;
  // Empty: no log file.
  std::filesystem::path log_file = {};
};

// LogFileSizeLimit()
//
// The size at which the log file rolls over: 10,240,000 bytes for trace and
// debug, 102,400 bytes otherwise.
size_t LogFileSizeLimit(spdlog::level::level_enum level);

// StartupLogPath()
//
// "startup.log" in the per-user temporary root, which it creates private
// (0700, owned by the effective user) when needed. Throws UserException
// when the root is not private.
std::filesystem::path StartupLogPath();

// StartupLoggingOptions()
//
// Options that log to StartupLogPath() what runs before the command line is
// parsed, from level debug up: the file is shared by every process of the
// user, so trace records (such as configuration dumps) stay out of it.
LoggingOptions StartupLoggingOptions();

// ConfigureLogging()
//
// (Re)builds the loggers from `options` and makes "global" the default
// logger; any earlier "global" and "daemon" are replaced, so calling it again
// is safe. Both loggers write the log file through one shared sink, made by
// MakeLogFileSink(): created 0600, never through a symbolic link, a regular
// file of the effective user, and bounded in size even when other processes
// write it too. Throws base::ErrnoException / base::UserException when the
// file cannot be opened safely.
void ConfigureLogging(const LoggingOptions& options);

// KeepRecordsOffStandardOutput()
//
// Until ConfigureLogging() succeeds, records go where its console sink
// sends them, to standard error and critical ones only: spdlog's own
// default logger writes to standard output, which is the command's.
void KeepRecordsOffStandardOutput();

// DropUnwritableRecords()
//
// A record that cannot be written (a full disk, a log directory removed) is
// dropped by every registered logger (the default one among them): the logging
// library would print its own raw line on standard error instead, beside
// the program's plain words for the same fault. ConfigureLogging() calls
// it; a logger set up otherwise calls it after.
void DropUnwritableRecords();

}  // namespace torvy::cli::logging
