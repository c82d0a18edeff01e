/*
 * Wraps the work of an RPC handler so that a thrown std::exception reaches the client as a status.
 * HandleRpc() logs the entry, runs the body, passes a caught exception to ExceptionToStatus(),
 * then logs the outcome as DescribeStatus() words it.
 */
#include "torvy/cli/sentry/grpc/grpc.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <optional>

#include "torvy/base/grpc/expect_ok.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/log.h"
#include "torvy/cli/sentry/reports.h"
#include "torvy/cli/sentry/user_output.h"

namespace torvy::cli::sentry::grpc {

::grpc::Status ExceptionToStatus(context::AppContext& context,
                                 const std::exception& exception,
                                 std::string_view handler) {
  // Stays empty when the context has no paths, so the text is still produced without a report
  // directory.
  std::optional<std::filesystem::path> report_dir;
  if (context.paths) report_dir = context.paths->out_dir;
  std::string text;
  try {
    text = ExceptionToUserOutput(
        context.options.output == context::OutputType::kJson, report_dir,
        exception, {{SentryTag::kRpc, std::string(handler)}}, {});
  } catch (const std::exception& e) {
    // The reference file could not be written; the caller still learns why
    // its call failed.
    text = fmt::format("{} ({})", exception.what(), e.what());
  }
  return ::grpc::Status(::grpc::StatusCode::INTERNAL, text);
}

std::string DescribeStatus(const ::grpc::Status& status) {
  // An OK status is described without its message, even if it carries one.
  if (status.ok()) return "status=OK";
  return fmt::format("status={} err='{}'",
                     base::GrpcStatusCodeName(status.error_code()),
                     status.error_message());
}

::grpc::Status HandleRpc(context::AppContext& context,
                         const std::function<::grpc::Status()>& body,
                         const std::source_location& location) {
  const std::string_view handler = location.function_name();
  CLI_LOG(info, "RX:{}", handler);
  ::grpc::Status status;
  // The conversion happens inside the catch block, while the exception is still alive; both
  // outcomes then share the one TX record below.
  try {
    status = body();
  } catch (const std::exception& e) {
    status = ExceptionToStatus(context, e, handler);
  }
  CLI_LOG(info, "TX:{} {}", handler, DescribeStatus(status));
  return status;
}

}  // namespace torvy::cli::sentry::grpc
