// The error reporter of the process: SentryAPI() decides whether and where
// errors and crashes are reported and starts the reporter; SetSentryUser()
// and SetSentryTag() change the scope that every later event carries. The
// events themselves are built in torvy/cli/sentry/reports.h.
//
// Settings (environment variables, built-in defaults):
//   TORVY_ERROR_REPORTING_DSN_PROD, TORVY_ERROR_REPORTING_DSN_DEV
//
// Example:
//
//   SentryAPI(anonymous_id, paths, "client", telemetry_permitted);
//   SetSentryUser(distinct_id, user_name, user_email);
//   SetSentryTag("command", "check");
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "torvy/base/hardware/env_switches.h"
#include "torvy/cli/config/paths.h"

namespace torvy::cli::error_reporting {

// ErrorReportingDsn()
//
// The project address of `mode` (PROD or DEV).
std::string ErrorReportingDsn(base::TelemetryMode mode);

// ErrorReportingDatabaseDir()
//
// Where the reporter keeps its files: the repository cache's
// "sentry-db/<source>", or "sentry-db" in the temporary root without paths.
std::filesystem::path ErrorReportingDatabaseDir(
    const std::shared_ptr<const config::Paths>& paths, std::string_view source);

// SentryAPI()
//
// Starts (or restarts) the process's reporter. TORVY_SENTRY, else
// TORVY_TELEMETRY, else the build kind when `telemetry_permitted` (else off)
// chooses the project; off starts nothing. Also installs the crash handler
// and sends the crash reports a previous run left. Throws UserException for
// a switch that names no mode; every other failure is only logged.
void SentryAPI(std::string_view anonymous_id,
               std::shared_ptr<const config::Paths> paths,
               std::string_view source, bool telemetry_permitted);

// SetSentryUser()
//
// Replaces the scope's user; nothing in test builds.
void SetSentryUser(std::string_view id, std::string_view username,
                   std::string_view email);

// SetSentryTag()
//
// Sets one tag that every later event carries.
void SetSentryTag(std::string_view key, std::string_view value);

// CloseErrorReporting()
//
// Sends what is queued, within a bounded time, and stops the reporter; also
// run at exit.
void CloseErrorReporting();

// Whether a reporter is running.
bool ErrorReportingStarted();

}  // namespace torvy::cli::error_reporting
