/*
 * Turns the report files of a Gradle run into lint results. AfterRun() must come first: it
 * searches the run root and adds the reports to the action result, which ParseResult() then hands
 * to the nested reader. That reader parses each file as SARIF and decides whether a failed run
 * without reports is an error.
 */
#include "torvy/cli/lint/context/detekt_gradle.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/linters/interface.h"

namespace torvy::cli::lint {

// Reads the collected reports; the shared family step files them under
// the single target with their issue URLs.
class DetektGradle::Reports final : public DiagnosticsLinter {
 public:
  using DiagnosticsLinter::DiagnosticsLinter;

  std::vector<Diagnostic> ParseDiagnostics(
      const ActionResult& result) const override {
    std::vector<Diagnostic> diagnostics;
    for (const base::AbsolutePath& file : result.additional_files) {
      sarif::Parse(diagnostics, ParseToolJson(ReadWholeFile(file)), result,
                   /*decode_uris=*/false);
    }
    // A failing exit code alone is no error, as long as a report was collected to explain it. Only
    // failure without a report is thrown, because an empty result would look like a run without
    // findings.
    if (result.linter.exit_code != 0 && result.additional_files.empty()) {
      throw base::UserException(
          "Found no SARIF reports when running detekt through gradle even "
          "though the detekt tasks failed; did you set `sarif.enabled = "
          "true`?");
    }
    // Only logged: the diagnostics read so far are still returned.
    if (result.linter.std_err.find("org.gradle.api.UncheckedIOException") !=
        std::string::npos) {
      spdlog::error("Gradle encountered an IO error while running");
    }
    return diagnostics;
  }
};

DetektGradle::DetektGradle(const LintContext* context,
                           const LinterCommand& command)
    : Linter(context, LinterCommand(command)),
      reports_(std::make_shared<const Reports>(LinterCommand(command))) {}

DetektGradle::~DetektGradle() = default;

void DetektGradle::AfterRun(ActionResult& result) const {
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(result.run_root.path());
       it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    if (path.filename() == ".git") {
      // Keeps the walk out of the git directory while the iterator itself goes on to the next
      // entry.
      it.disable_recursion_pending();
      continue;
    }
    if (path.filename() != "detekt.sarif") continue;
    const fs::path relative = path.lexically_relative(result.run_root.path());
    // Only directories below the run root are compared, so a run root that itself lies under a
    // "build" directory does not count. "app/build/reports/detekt.sarif" is collected,
    // "app/config/detekt.sarif" is not.
    for (const fs::path& part : relative.parent_path()) {
      if (part == "build") {
        result.additional_files.insert(base::AbsolutePath(path));
        break;
      }
    }
  }
}

LintResultsMap DetektGradle::ParseResult(const ActionResult& result) const {
  PRECONDITION(result.paths.size() == 1);
  return reports_->Parse(result);
}

}  // namespace torvy::cli::lint
