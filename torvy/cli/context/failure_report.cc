/*
 * Picks the directory for a new report, resolving the repository's out directory or making a
 * temporary one, and leaves creating the file to WriteReportToDirectory().
 */
#include "torvy/cli/context/failure_report.h"

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/context/working_area.h"

namespace torvy::cli::context {

ReportFile WriteReport(const config::Paths* paths, std::string_view title) {
  if (paths != nullptr) {
    return WriteReportToDirectory(ResolveLinkedDir(*paths, LinkedDir::kOut),
                                  title);
  }
  return WriteReportToDirectory(base::MakeTempDir(), title);
}

}  // namespace torvy::cli::context
