// Internal-error reports: a caught exception, with the chain of causes it
// carries, turned into a small YAML document that tells the user whose fault
// the failure is, plus the same content as JSON for error tracking.
//
// Example:
//
//   } catch (const std::exception& e) {
//     ErrorReport report = ReportInternalError(e, {.title = "Upgrade
//     incomplete"}); if (report.user_message) PrintError(*report.user_message);
//     auto path = WriteErrorReportFile(paths.repo_out_dir, report);
//   }
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace YAML {
class Emitter;
class Node;
}  // namespace YAML

namespace torvy::cli {

// Where the default title sends users with an internal error.
inline constexpr std::string_view kCommunityChatAddress =
    "https://community.torvy.dev";

inline constexpr std::string_view kNotOurFaultTitle =
    "Something went wrong (but it doesn't appear to be our fault)";

struct ErrorReportOptions {
  // The report's title, unless an ExternalException in the chain replaces it.
  std::optional<std::string> title;
  // Adds the stack of the place that builds the report.
  bool include_backtrace = false;
};

struct ErrorReport {
  // The message of the innermost cause that is the user's or the system's
  // fault (a UserException, a filesystem or system error, an errno failure).
  std::optional<std::string> user_message;
  // As set by the options or by the causes; empty for an internal error.
  std::optional<std::string> title;
  // The YAML document: "torvy_cli_version", "title", "report" (the causes,
  // innermost first) and optionally "backtrace".
  std::string text;
  // The same values under "torvy_cli_version", "title", "report" and
  // "backtrace"; "report" and "backtrace" hold the YAML text of those parts.
  nlohmann::json json;
  // The details of the TorvyExceptions in the chain, innermost first; they
  // outlive the exceptions.
  std::vector<std::shared_ptr<const YAML::Node>> details;
};

// DescribeException()
//
// Writes `exception` into `out`, which is inside a sequence: first its
// nested causes (innermost first, each one item), then itself. Fills the
// report's user message, title and details on the way. A nested cause that
// is not a std::exception escapes as itself.
void DescribeException(const std::exception& exception, YAML::Emitter& out,
                       ErrorReport& report);

// ReportInternalError()
//
// Builds the report of `exception` and its causes.
ErrorReport ReportInternalError(const std::exception& exception,
                                const ErrorReportOptions& options);

// WriteErrorReportFile()
//
// Writes the report's text into a new file "<5 random letters or
// digits>.yaml" in `directory`, which must exist, readable by the user only.
// An existing file is never overwritten: a taken name is drawn again. Returns
// the file's path; throws ErrnoException when it cannot be written.
std::filesystem::path WriteErrorReportFile(
    const std::filesystem::path& directory, const ErrorReport& report);

// ReportInternalErrorToFile()
//
// ReportInternalError(), then WriteErrorReportFile().
std::filesystem::path ReportInternalErrorToFile(
    const std::filesystem::path& directory, const std::exception& exception,
    const ErrorReportOptions& options);

namespace internal {
// WriteErrorReportFile() with the file names (without ".yaml") drawn from
// `next_name`, so that tests can make names collide.
std::filesystem::path WriteErrorReportFileNamed(
    const std::filesystem::path& directory, const ErrorReport& report,
    const std::function<std::string()>& next_name);
}  // namespace internal

}  // namespace torvy::cli
