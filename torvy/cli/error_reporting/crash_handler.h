// Crash reports. Signal handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGABRT, run on an alternate stack, write a small text report (signal,
// fault address, frame addresses, release, environment) into a directory
// with async-signal-safe calls only, then let the signal end the process as
// it would have. A later start of the reporter reads the reports, sends them
// and deletes each one the service accepted.
//
// Example:
//
//   InstallCrashHandler(database_dir, "cli@1.2.3", "prod");
//   for (const auto& path : FindCrashReports(database_dir)) ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvy::cli::error_reporting {

// Finished reports end in this; one being written ends in ".tmp".
inline constexpr std::string_view kCrashReportSuffix = ".crash";

// InstallCrashHandler()
//
// Installs the handlers; reports go into `directory`, which must exist and be
// private to the user. A second call moves them to the new directory and
// facts. False (logged) when `directory` is too long to use.
bool InstallCrashHandler(const std::filesystem::path& directory,
                         std::string_view release,
                         std::string_view environment);

// UninstallCrashHandler()
//
// Gives the signals their earlier actions back.
void UninstallCrashHandler();

struct CrashReport {
  int signal_number = 0;
  uint64_t fault_address = 0;
  int64_t pid = 0;
  int64_t thread_id = 0;
  // Seconds since the Unix epoch.
  int64_t timestamp = 0;
  std::string release;
  std::string environment;
  // Innermost first: the faulting instruction, then the return addresses.
  std::vector<uint64_t> frames;
};

// ParseCrashReport()
//
// The report a crash handler wrote; nothing when `text` is not one.
std::optional<CrashReport> ParseCrashReport(std::string_view text);

// "SIGSEGV" and the like; "signal N" for others.
std::string SignalName(int signal_number);

// CrashReportToEvent()
//
// A fatal event of `report` for the error-tracking service.
nlohmann::json CrashReportToEvent(const CrashReport& report);

// FindCrashReports()
//
// The finished reports in `directory`, oldest first: regular files of the
// user's own (never a link).
std::vector<std::filesystem::path> FindCrashReports(
    const std::filesystem::path& directory);

// Crash reports beyond this many, the oldest first, are deleted unsent.
inline constexpr size_t kMaxWaitingCrashReports = 10;

}  // namespace torvy::cli::error_reporting
