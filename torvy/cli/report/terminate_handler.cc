#include "torvy/cli/report/terminate_handler.h"

#include <absl/base/attributes.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>

#include "torvy/base/backtrace.h"

namespace torvy::cli {

std::string ReportTerminateError(const std::exception& exception,
                                 const ErrorReportOptions& options) {
  return ReportInternalError(exception, options).text;
}

ABSL_ATTRIBUTE_NOINLINE void TerminateHandler() {
  // Copied before anything else runs: building the report may throw and
  // catch internally, which would overwrite the thread's record.
  base::Backtrace throw_backtrace = base::LastThrowBacktrace();
  // Leaves out Capture, this handler and the runtime's terminate routine.
  base::Backtrace current_backtrace = base::Backtrace::Capture(3);

  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      std::string report = ReportTerminateError(e, {});
      spdlog::default_logger_raw()->log(
          spdlog::source_loc{__FILE__, __LINE__, "TerminateHandler"},
          spdlog::level::critical,
          "std::terminate called with active exception:\n{}\n"
          "exception_backtrace:\n{}\ncurrent_backtrace:\n{}\n",
          report, base::FormatBacktrace(throw_backtrace),
          base::FormatBacktrace(current_backtrace));
    } catch (...) {
      // Not ours to describe; abort all the same.
    }
  }
  // Shutting down alone only drops the registry's references; a logger still
  // held elsewhere would keep its records buffered through the abort.
  spdlog::default_logger_raw()->flush();
  spdlog::apply_all(
      [](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  spdlog::shutdown();
  std::abort();
}

void InstallTerminateHandler() { std::set_terminate(TerminateHandler); }

}  // namespace torvy::cli
