// Failure reports of a repository: report files (see report_file.h) in the
// repository's out directory.
//
// Example:
//   ReportFile report = WriteReport(paths, fmt::format("Check [{}]", name));
//   e.WriteYaml(report.emitter);
//   PrintError(stderr, color, "See {}", report.path);
#pragma once

#include <string_view>

#include "torvy/cli/config/paths.h"
#include "torvy/cli/report/report_file.h"

namespace torvy::cli::context {

using ::torvy::cli::ReportFile;
using ::torvy::cli::WriteReportToDirectory;
namespace internal {
using ::torvy::cli::internal::WriteReportToDirectoryNamed;
}  // namespace internal

// WriteReport()
//
// A new report in the repository's out directory, or without paths in a
// fresh directory under the process temporary root (which is kept). Throws
// std::runtime_error "mkdtemp(): errno {}" when that directory cannot be
// made, and as WriteReportToDirectory().
ReportFile WriteReport(const config::Paths* paths, std::string_view title);

}  // namespace torvy::cli::context
