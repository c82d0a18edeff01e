// The last resort of development builds: when the process terminates with an
// active exception, log its report with the stack of the throw and the stack
// of the terminate call before aborting.
#pragma once

#include <exception>
#include <string>

#include "torvy/cli/report/error_report.h"

namespace torvy::cli {

// ReportTerminateError()
//
// The text of ReportInternalError().
std::string ReportTerminateError(const std::exception& exception,
                                 const ErrorReportOptions& options);

// TerminateHandler()
//
// A std::terminate handler. With an active std::exception it logs, at
// critical level on the default logger, the exception's report, the stack of
// the thread's latest throw and the current stack. Then it shuts logging down
// so that buffered records reach their sinks, and aborts.
[[noreturn]] void TerminateHandler();

// InstallTerminateHandler()
//
// Makes TerminateHandler() the process's terminate handler.
void InstallTerminateHandler();

}  // namespace torvy::cli
