// What the user is told about an exception that reached the top of a
// command, a daemon request or the program: plain text or compact JSON. An
// internal error is also logged in full, sent to the error-tracking service
// and given a reference (the event's id, a reference file, or both).
//
// Example:
//
//   } catch (const std::exception& e) {
//     return PrintEscapedException(stdout, color, report_dir, e);  // 2
//   }
#pragma once

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "torvy/base/version/release.h"
#include "torvy/cli/report/error_report.h"
#include "torvy/cli/sentry/reports.h"

namespace torvy::cli::sentry {

// Development builds link their reference ids to the unresolved issues of
// the development project.
inline constexpr std::string_view kIssuesUrl =
    "https://errors.torvy.dev/organizations/torvy/issues/"
    "?project=cli-dev&query=is%3Aunresolved";

// PleaseReportNotice()
//
// "Torvy Internal Error: Please report this issue at <community chat>".
std::string PleaseReportNotice();

// ExceptionToUserOutput()
//
// The text to show for `exception`, or with `json_output` a compact JSON
// document (keys sorted) describing it. `report_dir`, when given, receives
// the reference file of an internal error in text mode; it must exist. Tags
// and contexts go with the error event. Prints nothing; logs through the
// default logger. Throws only when the reference file cannot be written.
std::string ExceptionToUserOutput(
    bool json_output, const std::optional<std::filesystem::path>& report_dir,
    const std::exception& exception, const SentryTags& tags,
    const SentryContexts& contexts);

// An exception that reaches the top of the program or a command ends it
// with this code.
inline constexpr int kEscapedExceptionExitCode = 2;

// PrintEscapedException()
//
// Prints the text of ExceptionToUserOutput() (no JSON, no tags or contexts)
// as a failure line ("✖ {}") on `stream` and returns
// kEscapedExceptionExitCode.
int PrintEscapedException(
    std::FILE* stream, int color,
    const std::optional<std::filesystem::path>& report_dir,
    const std::exception& exception);

namespace internal {
// ExceptionToUserOutput() for a build of the given kind.
std::string ExceptionToUserOutput(
    base::ReleaseType release, bool json_output,
    const std::optional<std::filesystem::path>& report_dir,
    const std::exception& exception, const SentryTags& tags,
    const SentryContexts& contexts);
}  // namespace internal

}  // namespace torvy::cli::sentry
