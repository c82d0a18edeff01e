#include "torvy/cli/report/error_report.h"

#include <absl/base/attributes.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "torvy/base/backtrace.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/random_string.h"
#include "torvy/base/version/release.h"

namespace torvy::cli {
namespace {

// Placeholder keys: their values are emitted as literal blocks, whose lines
// the emitter indents under the key, so renaming the key afterwards turns the
// blocks into nested YAML without re-parsing anything.
constexpr std::string_view kReportToken = "TORVY_REPORT_TOKEN_KEY";
constexpr std::string_view kBacktraceToken = "TORVY_BACKTRACE_TOKEN_KEY";

// Replaces `token` where it starts a line. Lines inside the literal blocks
// are indented, so a message that happens to hold the token stays intact.
void ReplaceKeyLines(std::string& text, std::string_view token,
                     std::string_view replacement) {
  std::string key = fmt::format("{}: |", token);
  size_t at = 0;
  while ((at = text.find(key, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') {
      text.replace(at, key.size(), replacement);
      at += replacement.size();
    } else {
      at += key.size();
    }
  }
}

bool IsUserOrSystemFault(const std::exception& e) {
  return dynamic_cast<const base::UserException*>(&e) != nullptr ||
         dynamic_cast<const std::filesystem::filesystem_error*>(&e) !=
             nullptr ||
         dynamic_cast<const boost::filesystem::filesystem_error*>(&e) !=
             nullptr ||
         dynamic_cast<const std::system_error*>(&e) != nullptr ||
         dynamic_cast<const boost::system::system_error*>(&e) != nullptr ||
         dynamic_cast<const base::ErrnoException*>(&e) != nullptr;
}

std::string VersionText() {
  base::Version version = base::CliVersion();
  return fmt::format("{}.{}.{}", version.major_version(),
                     version.minor_version(), version.patch_version());
}

}  // namespace

void DescribeException(const std::exception& exception, YAML::Emitter& out,
                       ErrorReport& report) {
  if (const auto* nested =
          dynamic_cast<const std::nested_exception*>(&exception);
      nested != nullptr && nested->nested_ptr() != nullptr) {
    // Rethrowing does not pass through the throw hook, so the thread's
    // record of the original throw survives.
    try {
      nested->rethrow_nested();
    } catch (const std::exception& cause) {
      DescribeException(cause, out, report);
    }
  }

  if (!report.user_message && IsUserOrSystemFault(exception)) {
    if (!report.title) {
      report.title = std::string(kNotOurFaultTitle);
    }
    report.user_message = exception.what();
  }

  if (const auto* own =
          dynamic_cast<const base::AbstractTorvyException*>(&exception)) {
    own->WriteYaml(out);
    if (const auto* with_details =
            dynamic_cast<const base::TorvyException*>(own)) {
      // A copy of a node shares its data, so this keeps the details alive.
      report.details.push_back(
          std::make_shared<const YAML::Node>(with_details->details()));
    }
    return;
  }
  if (dynamic_cast<const base::ExternalException*>(&exception) != nullptr) {
    report.title = exception.what();
  }
  out << exception.what();
}

ABSL_ATTRIBUTE_NOINLINE ABSL_ATTRIBUTE_NO_TAIL_CALL ErrorReport
ReportInternalError(const std::exception& exception,
                    const ErrorReportOptions& options) {
  ErrorReport report;
  report.title = options.title;

  YAML::Emitter causes;
  causes << YAML::BeginSeq;
  DescribeException(exception, causes, report);
  causes << YAML::EndSeq;
  if (!causes.good()) {
    throw std::logic_error(fmt::format("Cannot write the error report: {}",
                                       causes.GetLastError()));
  }

  std::string version = VersionText();
  std::string title =
      report.title.value_or(fmt::format("Internal torvy error occurred. Please "
                                        "report this issue to us @ {}",
                                        kCommunityChatAddress));
  std::string backtrace;
  if (options.include_backtrace) {
    // Leaves out Capture and this function: the stack starts at the caller.
    backtrace = base::FormatBacktrace(base::Backtrace::Capture(2));
  }

  YAML::Emitter document;
  document << YAML::BeginMap;
  document << YAML::Key << "torvy_cli_version" << YAML::Value << version;
  document << YAML::Key << "title" << YAML::Value << title;
  document << YAML::Key << std::string(kReportToken) << YAML::Value
           << YAML::Literal << causes.c_str();
  if (options.include_backtrace) {
    document << YAML::Key << std::string(kBacktraceToken) << YAML::Value
             << YAML::Literal << backtrace;
  }
  document << YAML::EndMap;

  report.json = nlohmann::json::object();
  report.json["torvy_cli_version"] = version;
  report.json["title"] = title;
  report.json["report"] = causes.c_str();
  if (options.include_backtrace) {
    report.json["backtrace"] = backtrace;
  }

  report.text = document.c_str();
  ReplaceKeyLines(report.text, kReportToken, "report:");
  if (options.include_backtrace) {
    ReplaceKeyLines(report.text, kBacktraceToken, "backtrace:");
  }
  return report;
}

namespace internal {

std::filesystem::path WriteErrorReportFileNamed(
    const std::filesystem::path& directory, const ErrorReport& report,
    const std::function<std::string()>& next_name) {
  // Reports may hold command lines and tool output: readable by the user
  // only, and never written over an existing file (O_EXCL also refuses a
  // planted symbolic link).
  constexpr int kAttempts = 16;
  for (int attempt = 1;; ++attempt) {
    std::filesystem::path path =
        directory / fmt::format("{}.yaml", next_name());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST && attempt < kAttempts) {
        continue;
      }
      throw base::ErrnoException("open", path.c_str(), errno);
    }
    FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
      int error = errno;
      close(fd);
      throw base::ErrnoException("fdopen", path.c_str(), error);
    }
    base::File file(stream, path.string());
    file.Write(report.text);
    file.Write("\n");
    file.Close();
    return path;
  }
}

}  // namespace internal

std::filesystem::path WriteErrorReportFile(
    const std::filesystem::path& directory, const ErrorReport& report) {
  return internal::WriteErrorReportFileNamed(directory, report, [] {
    return base::RandomString(base::kAlphanumeric, 5);
  });
}

std::filesystem::path ReportInternalErrorToFile(
    const std::filesystem::path& directory, const std::exception& exception,
    const ErrorReportOptions& options) {
  return WriteErrorReportFile(directory,
                              ReportInternalError(exception, options));
}

}  // namespace torvy::cli
