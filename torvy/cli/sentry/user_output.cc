/*
 * Turns an exception into the one message a user sees by taking the first rule that fits: errors
 * that explain themselves, then errors carrying a user message, then internal errors. The report
 * is built before that choice because the JSON, log and file outputs draw on it. Only internal
 * errors go on to the error tracker; the returned id, the kind of build, the output mode and the
 * report directory then decide which reference is shown. PrintEscapedException() uses the text
 * mode of the same path.
 */
#include "torvy/cli/sentry/user_output.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <boost/filesystem/exception.hpp>
#include <nlohmann/json.hpp>

#include "torvy/base/console/console.h"
#include "torvy/base/download/download.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/cli/source_control/git_client.h"

namespace torvy::cli::sentry {
namespace {

// A macro rather than a function, so that spdlog records the function that logs as the source; the
// tests look for that name in the log.
#define SENTRY_LOG(severity, ...)                                           \
  SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), spdlog::level::severity, \
                     __VA_ARGS__)

// "Filesystem error: cannot open: no such file [/a/B]": the standard
// library's capitals would read as shouting mid-sentence. The paths in
// brackets are the user's and stay as they are.
std::string CapitalizeFirstOnly(std::string_view message) {
  std::string text(message);
  // Depth counts open brackets, so nested ones inside a path do not end the protected part early.
  // A stray ']' leaves it at zero.
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '[') ++depth;
    if (c == ']' && depth > 0) --depth;
    if (i == 0) {
      if (c >= 'a' && c <= 'z') text[i] = static_cast<char>(c - 'a' + 'A');
    } else if (depth == 0 && c >= 'A' && c <= 'Z') {
      text[i] = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// Replaces Boost's operation prefix: "boost::filesystem::remove: No such file" becomes "Filesystem
// Error: No such file". The operation ends at the first colon, so later colons stay in the rest. A
// message of another form, or with nothing after the prefix, is returned unchanged.
std::string BoostFilesystemText(std::string_view message) {
  static const RE2 kOperation("boost::filesystem::([^:]+): (.*)");
  std::string operation;
  std::string rest;
  if (RE2::FullMatch(message, kOperation, &operation, &rest) && !rest.empty()) {
    return fmt::format("Filesystem Error: {}", rest);
  }
  return std::string(message);
}

// The errors that explain themselves: never reported, shown as they are.
std::optional<std::string> SelfExplainingText(const std::exception& e) {
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&e) != nullptr) {
    return CapitalizeFirstOnly(e.what());
  }
  if (dynamic_cast<const boost::filesystem::filesystem_error*>(&e) != nullptr) {
    return BoostFilesystemText(e.what());
  }
  if (dynamic_cast<const git::Exception*>(&e) != nullptr) {
    return fmt::format("Git Error: {}", e.what());
  }
  if (dynamic_cast<const base::YamlParseException*>(&e) != nullptr ||
      dynamic_cast<const base::MissingDownloadException*>(&e) != nullptr) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace

std::string PleaseReportNotice() {
  return fmt::format("Torvy Internal Error: Please report this issue at {}",
                     kCommunityChatAddress);
}

namespace internal {

std::string ExceptionToUserOutput(
    base::ReleaseType release, bool json_output,
    const std::optional<std::filesystem::path>& report_dir,
    const std::exception& exception, const SentryTags& tags,
    const SentryContexts& contexts) {
  const bool development = release == base::ReleaseType::kDev;
  ErrorReport report = ReportInternalError(
      exception, {.include_backtrace =
                      development || release == base::ReleaseType::kTest});

  // This test comes before logging and reporting, so these errors cause neither here. In JSON mode
  // they give the whole report, not the short object used for user errors.
  if (std::optional<std::string> text = SelfExplainingText(exception)) {
    return json_output ? report.json.dump() : *text;
  }

  if (report.user_message) {
    SENTRY_LOG(info, "Torvy user error full stack:\n{}", report.text);
    return json_output
               ? nlohmann::json{{"user_exception", *report.user_message}}.dump()
               : *report.user_message;
  }

  SENTRY_LOG(err, "Torvy Internal Error\n---\n{}", report.text);
  std::optional<std::string> id = internal::TryReportException(
      release, exception, fmt::format("Exception in CLI: {}", report.text),
      tags, contexts);

  // Development builds skip this short form even with an id, and go on to show the report or a
  // file.
  if (id && !development) {
    if (json_output) {
      return nlohmann::json{
          {"reference_id", *id},
          {"title", report.title.value_or("Internal Torvy Error")}}
          .dump();
    }
    return fmt::format("{} (reference id: {})", PleaseReportNotice(), *id);
  }
  if (json_output) {
    return report.json.dump();
  }
  if (!report_dir) {
    return fmt::format("{}\n---\n{}", PleaseReportNotice(), report.text);
  }
  // Two cases get here, both in text mode with a directory: no id was obtained, or a development
  // build has one. The file is written for both.
  std::filesystem::path file = WriteErrorReportFile(*report_dir, report);
  if (!id) {
    return fmt::format("{} (reference file: {})", PleaseReportNotice(),
                       file.string());
  }
  return fmt::format("{} (reference file: {} / reference id: {} / url: {})",
                     PleaseReportNotice(), file.string(), *id, kIssuesUrl);
}

}  // namespace internal

std::string ExceptionToUserOutput(
    bool json_output, const std::optional<std::filesystem::path>& report_dir,
    const std::exception& exception, const SentryTags& tags,
    const SentryContexts& contexts) {
  return internal::ExceptionToUserOutput(base::GetReleaseType(), json_output,
                                         report_dir, exception, tags, contexts);
}

int PrintEscapedException(
    std::FILE* stream, int color,
    const std::optional<std::filesystem::path>& report_dir,
    const std::exception& exception) {
  // The text is passed as an argument, not as the format, so braces in an exception's message are
  // printed as they are.
  base::PrintError(stream, color, "{}",
                   ExceptionToUserOutput(false, report_dir, exception, {}, {}));
  return kEscapedExceptionExitCode;
}

}  // namespace torvy::cli::sentry
