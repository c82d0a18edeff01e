// Report files: small YAML files that say what went wrong in a linter run,
// a runtime command or an `exec`, for the user to read or send in. The
// caller gets the file open with the report's sequence begun and appends its
// entries, typically the details of an exception.
//
// Example:
//   ReportFile report = WriteReportToDirectory(dir, "Runtime Command");
//   e.WriteYaml(report.emitter);
//   PrintError(stderr, color, "See {}", report.path);
#pragma once

#include <yaml-cpp/emitter.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

namespace torvy::cli {

class ReportFile;

namespace internal {
// WriteReportToDirectory() with the names (without ".yaml") drawn from
// `next_name`, so that tests can make names collide.
ReportFile WriteReportToDirectoryNamed(
    const std::filesystem::path& directory, std::string_view title,
    const std::function<std::string()>& next_name);
}  // namespace internal

// ReportFile
//
// A new report file, open for the caller to fill. The document is a block
// mapping of "torvy_cli_version", "title" and "report", whose sequence is
// left open for the caller. The file is complete when this is destroyed (the
// emitter goes first, then the stream, which flushes and closes it). Neither
// copied nor moved, since the emitter writes into the stream.
class ReportFile {
 public:
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  std::filesystem::path path;
  std::ofstream stream;
  YAML::Emitter emitter;

 private:
  // Opens `path`, which was just created empty, and writes the header.
  ReportFile(std::filesystem::path path, std::string_view title);

  friend ReportFile internal::WriteReportToDirectoryNamed(
      const std::filesystem::path& directory, std::string_view title,
      const std::function<std::string()>& next_name);
};

// WriteReportToDirectory()
//
// A new report "<5 characters>.yaml" in `directory`, the characters drawn
// from capital letters without I and O and the digits. An existing file is
// never written over: a taken name is drawn again. Throws ErrnoException
// when the file cannot be created (for example a missing directory).
ReportFile WriteReportToDirectory(const std::filesystem::path& directory,
                                  std::string_view title);

}  // namespace torvy::cli
